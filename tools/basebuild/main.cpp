// basebuild: makes a signed base set ("zeb.set" and one base file per
// source) from a folder of base sources and the module objects they name.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/bases/writer/base_writer.h"
#include "engine/core/bases/writer/signing.h"
#include "tools/basebuild/source.h"

namespace fs = std::filesystem;

namespace {

// Each .base file directly in the source folder is parsed, built and signed into a .zeb file, in
// sorted order, and then a signed list of those names is written as zeb.set. Errors travel as
// exceptions: run throws them or lets them pass, and main prints the text and returns code 2.
// Wrong arguments give the usage text and code 1 instead.
constexpr const char* kUsage =
    "usage: basebuild [--modules DIR] --key KEYFILE SOURCE_DIR OUT_DIR\n"
    "  every SOURCE_DIR/NAME.base becomes OUT_DIR/NAME.zeb; OUT_DIR/zeb.set lists them;\n"
    "  all are signed with the private key file (signtool genkey makes one)\n";

enum ExitCode { kOk = 0, kUsageError = 1, kBuildError = 2 };

int run(int argc, char** argv) {
  std::string modules = ".";
  std::string key;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given as the last argument has no value to take, so it falls to the branch for
    // unknown options and ends in the usage text.
    if ((arg == "--modules" || arg == "--key") && i + 1 < argc) {
      (arg == "--modules" ? modules : key) = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      std::fputs(kUsage, stderr);
      return kUsageError;
    } else {
      folders.push_back(arg);
    }
  }
  if (folders.size() != 2 || key.empty()) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  const fs::path source_dir = folders[0];
  const fs::path out_dir = folders[1];
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(source_dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".base") sources.push_back(entry.path());
  }
  // A directory is walked in no fixed order; sorting keeps the build order and the list in zeb.set
  // the same from run to run.
  std::sort(sources.begin(), sources.end());
  if (sources.empty()) throw std::runtime_error("no .base sources in " + source_dir.string());

  const basebuild::Signer signer(key);
  const auto load_module = [&](const std::string& file) {
    return basebuild::read_file((fs::path(modules) / file).string());
  };
  fs::create_directories(out_dir);
  std::vector<std::string> files;
  for (const fs::path& source : sources) {
    const basebuild::Bytes text = basebuild::read_file(source.string());
    const basebuild::BaseFile base =
        basebuild::read_source(std::string(text.begin(), text.end()), source.filename().string(), load_module);
    const std::string name = source.stem().string() + ".zeb";
    signer.write_signed((out_dir / name).string(), basebuild::build(base));
    files.push_back(name);
  }
  // The list is written last, so a source that fails leaves no new zeb.set naming bases that were
  // not built; .zeb files written before the failure stay.
  const std::string list = basebuild::set_list_text(files);
  signer.write_signed((out_dir / "zeb.set").string(), basebuild::Bytes(list.begin(), list.end()));
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "basebuild: %s\n", e.what());
    return kBuildError;
  }
}
