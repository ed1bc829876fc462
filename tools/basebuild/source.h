// Reader of base sources: the readable text from which a base file is built
// (header date, packing, link modules by table, records and their names).
// The format is described in README.md.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "engine/core/bases/writer/base_writer.h"

namespace basebuild {

// A source error, with the source name and line in its text.
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gives the bytes of a module object named in a "module" line.
using ModuleLoader = std::function<Bytes(const std::string& file)>;

// Turns a base source into a base file; throws SourceError.
BaseFile read_source(const std::string& text, const std::string& source_name, const ModuleLoader& load_module);

}  // namespace basebuild
