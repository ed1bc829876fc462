// Test base builder: the engine tests' view of the base writer (the same
// code as the base-building tool), signing with the test key.
#pragma once

#include <string>
#include <vector>

#include "engine/core/bases/writer/base_writer.h"

namespace testbase {

using basebuild::BaseFile;
using basebuild::Block;
using basebuild::build;
using basebuild::Bytes;
using basebuild::compress;
using basebuild::Date;
using basebuild::Layout;
using basebuild::modules_block;
using basebuild::name_offsets;
using basebuild::names_block;
using basebuild::put16;
using basebuild::put32;
using basebuild::read_file;
using basebuild::records_block;
using basebuild::scramble;
using basebuild::write_file;

// Writes the text as it stands, unsigned.
void write_text(const std::string& path, const std::string& text);
// Writes the data with a signature line of the test key appended.
void write_signed(const std::string& path, const Bytes& data);
// Writes a signed base set list "zeb.set" into the folder, one file a line,
// with a "; VERDICTS=" line first when verdicts is not negative.
void write_set_list(const std::string& folder, const std::vector<std::string>& files, int verdicts = -1);

}  // namespace testbase
