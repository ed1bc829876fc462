// CExpatImpl<T>: the Expat wrapper every XML reader of the updater derives
// from. T supplies StartElement(name, attributes), EndElement(name) and
// CharacterData(text, length).
//
// No C++ exception crosses Expat: a handler's exception is caught in the
// trampoline, the parser is stopped with XML_StopParser, further callbacks
// are ignored, and ParseBuffer rethrows the exception once Expat returned.
// So to the driver an _err from a handler looks as if it passed straight through.
//
// Entity declarations are refused (an _err): the updater's files need none,
// and nested entities would let a small document expand without bound.
#pragma once

#include <expat.h>

#include <cassert>
#include <exception>

#include "updater/model/xml_error.h"

template <class T_>
class CExpatImpl {
 public:
  CExpatImpl() = default;
  virtual ~CExpatImpl() { Destroy(); }
  CExpatImpl(const CExpatImpl&) = delete;
  CExpatImpl& operator=(const CExpatImpl&) = delete;

  // Frees a parser that exists, then makes a new one with the three
  // handlers registered. Empty texts count as absent.
  bool CreateParser(const char* encoding = nullptr, const char* separator = nullptr) {
    Destroy();
    if (encoding != nullptr && *encoding == '\0') encoding = nullptr;
    if (separator != nullptr && *separator == '\0') separator = nullptr;
    p_ = XML_ParserCreate_MM(encoding, nullptr, separator);
    if (p_ == nullptr) return false;
    pending_ = nullptr;
    EnableStartElementHandler(true);
    EnableEndElementHandler(true);
    EnableCharacterDataHandler(true);
    XML_SetEntityDeclHandler(p_, EntityDeclHandler);
    XML_SetUserData(p_, this);
    return true;
  }

  void Destroy() {
    if (p_ != nullptr) XML_ParserFree(p_);
    p_ = nullptr;
  }

  void EnableStartElementHandler(bool enable) {
    assert(p_ != nullptr);
    XML_SetStartElementHandler(p_, enable ? StartElementHandler : nullptr);
  }
  void EnableEndElementHandler(bool enable) {
    assert(p_ != nullptr);
    XML_SetEndElementHandler(p_, enable ? EndElementHandler : nullptr);
  }
  void EnableCharacterDataHandler(bool enable) {
    assert(p_ != nullptr);
    XML_SetCharacterDataHandler(p_, enable ? CharacterDataHandler : nullptr);
  }

  void* GetBuffer(int length) {
    assert(p_ != nullptr);
    return XML_GetBuffer(p_, length);
  }

  // Parses length bytes of the last buffer. False on a parse error; an
  // exception a handler raised is rethrown here.
  bool ParseBuffer(int length, bool isFinal = false) {
    assert(p_ != nullptr);
    XML_Status status = XML_ParseBuffer(p_, length, isFinal ? XML_TRUE : XML_FALSE);
    if (pending_) {
      std::exception_ptr error = pending_;
      pending_ = nullptr;
      std::rethrow_exception(error);
    }
    return status != XML_STATUS_ERROR;
  }

  // Where Expat found its error, and its description, after a failed parse.
  long ErrorByteIndex() const { return p_ != nullptr ? static_cast<long>(XML_GetCurrentByteIndex(p_)) : -1; }
  const char* ErrorText() const { return p_ != nullptr ? XML_ErrorString(XML_GetErrorCode(p_)) : "no parser"; }
  bool HasParser() const { return p_ != nullptr; }

 protected:
  XML_Parser p_ = nullptr;

 private:
  template <class Call>
  static void Dispatch(void* userData, Call&& call) {
    auto* base = static_cast<CExpatImpl*>(userData);
    if (base->pending_) return;
    try {
      call(static_cast<T_*>(base));
    } catch (...) {
      base->pending_ = std::current_exception();
      XML_StopParser(base->p_, XML_FALSE);
    }
  }
  static void StartElementHandler(void* userData, const XML_Char* name, const XML_Char** attributes) {
    Dispatch(userData, [&](T_* reader) { reader->StartElement(name, attributes); });
  }
  static void EndElementHandler(void* userData, const XML_Char* name) {
    Dispatch(userData, [&](T_* reader) { reader->EndElement(name); });
  }
  static void CharacterDataHandler(void* userData, const XML_Char* text, int length) {
    Dispatch(userData, [&](T_* reader) { reader->CharacterData(text, length); });
  }

  static void EntityDeclHandler(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                const XML_Char*, const XML_Char*, const XML_Char*) {
    Dispatch(userData, [](T_*) { throw _err("XML entity declarations are not accepted"); });
  }

  std::exception_ptr pending_;
};
