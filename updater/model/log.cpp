// Log's owned name copy.
#include "updater/model/log.h"

#include <cstdlib>
#include <cstring>

// Copies the name with strdup; the destructor frees it, null included.
Log::Log(int id, const char* name, bool flag) : id_(id), name_(name != nullptr ? strdup(name) : nullptr), flag_(flag) {}

Log::~Log() { std::free(name_); }
