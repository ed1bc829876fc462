#pragma once
// What a start-up failure tells the person at the terminal: its cause in
// plain words and a hint of the fix, beside the log and trace lines.
#include <string>

// Why this process cannot read the file ("" when it can): the first folder
// on the way that it cannot enter, a missing file, or the reason open gives.
std::string WhyCannotRead(const std::string& path);
// Why this process cannot enter and list the folder, or also write in it
// ("" when it can), naming the first folder on the way that stops it, its
// mode and owner. The checks use the effective ids (the owner user's).
std::string WhyCannotEnter(const std::string& path, bool write = false);
// Why this process cannot append to the file ("" when it can).
std::string WhyCannotAppend(const std::string& path);
// The terminal text of a start-up failure that ends the daemon with `code`:
// "vestra (exit code N): <message>." and, for the codes that have one, a
// hint line.
std::string StartupFailureText(int code, const std::string& message);
