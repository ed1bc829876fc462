// signtool: makes the group parameters, key pairs and key records of the
// data-file signatures, signs files and prints their signature texts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_writer.h"
#include "engine/core/sign/check_file_sign.h"
#include "engine/core/sign/sign_check.h"
#include "engine/core/signer/signer.h"

namespace {

// Each command is one function that main() picks by name and argument count, and whose return
// value becomes the exit status: 0 for done, 1 for a failure, 2 for wrong usage. Commands that
// need the private key get it through LoadKey(), and whatever is written to disk goes through
// WriteFile(), which replaces a file in one step. The signature and verify commands write no file
// and print their answer on standard output, while errors go to standard error.
int Usage() {
  std::fprintf(stderr,
               "usage: signtool genparams OUT.inc\n"
               "       signtool genkey IDENTIFIER BASE      (writes BASE.key, BASE.rec, BASE.txt)\n"
               "       signtool pubkey KEYFILE BASE         (writes BASE.rec, BASE.txt)\n"
               "       signtool sign KEYFILE FILE...        (appends a signature line)\n"
               "       signtool signature FILE              (prints the 58-character signature text)\n"
               "       signtool verify -k RECORD... FILE    (good when one of the key records verifies it)\n");
  return 2;
}

// Reports its own failure, so callers just return 1. The reason is taken from GetSavedErrno(), not
// from errno.
bool ReadFile(const std::string& path, std::string* out) {
  int32_t rc = ReadWholeFile(path.c_str(), out, 0);
  if (rc != 0) std::fprintf(stderr, "signtool: cannot read %s: %s\n", path.c_str(), std::strerror(GetSavedErrno()));
  return rc == 0;
}

// The data goes to a temporary file beside the target, which is then renamed over it: until that
// moment a file already at the path keeps its old content, and a failure leaves it as it was.
bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string temp = path + ".tmp";
  // A temporary file left behind (perhaps readable by others) is not reused:
  // the new one is made fresh with the mode asked for.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "signtool: cannot remove %s: %s\n", temp.c_str(), std::strerror(errno));
    return false;
  }
  // O_EXCL makes the open fail if the name has come back since the unlink, rather than write into
  // a file with another mode.
  FileWriter file;
  if (!file.Open(temp, O_WRONLY | O_CREAT | O_EXCL, mode)) {
    std::fprintf(stderr, "signtool: cannot write %s: %s\n", temp.c_str(), std::strerror(file.Error()));
    return false;
  }
  // The outcome of these three calls is asked of Close() alone, and the rename is tried only when
  // it reports success.
  file.Write(data);
  file.Sync();
  bool ok = file.Close();
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::fprintf(stderr, "signtool: cannot write %s\n", path.c_str());
    ::unlink(temp.c_str());
  }
  return ok;
}

// Writes the raw bytes as .rec and the text form as .txt, both readable by everyone since they
// hold only the public half. The text is not tried when the record fails.
bool WritePublic(const zumsign::PrivateKey& key, const std::string& base) {
  std::vector<uint8_t> record = zumsign::PublicKeyRecord(key);
  return WriteFile(base + ".rec", std::string(record.begin(), record.end()), 0644) &&
         WriteFile(base + ".txt", zumsign::KeyRecordText(record) + "\n", 0644);
}

// Prints a message for either failure, an unreadable file or a text that does not parse, so
// callers add none.
bool LoadKey(const std::string& path, zumsign::PrivateKey* key) {
  std::string text;
  if (!ReadFile(path, &text)) return false;
  if (!zumsign::ParsePrivateKey(text, key)) {
    std::fprintf(stderr, "signtool: %s is not a private key file\n", path.c_str());
    return false;
  }
  return true;
}

int GenParams(const std::string& out) {
  zumsign::GroupParams params;
  if (!zumsign::GenerateGroupParams(&params)) return 1;
  return WriteFile(out, zumsign::FormatGroupParams(params), 0644) ? 0 : 1;
}

int GenKey(const std::string& identifier, const std::string& base) {
  zumsign::PrivateKey key;
  if (!zumsign::GenerateKey(identifier, &key)) {
    std::fprintf(stderr,
                 "signtool: the identifier must have 23 to 128 printable characters without <>&\"'\\ "
                 "(its first 22 name the key on signature lines; 24 make a 228-byte built-in record)\n");
    return 1;
  }
  // The private key is readable by its owner alone and is written first: no public file appears
  // for a key that was not stored. If a public file then fails, the key stays and the pubkey
  // command can make the rest from it.
  return WriteFile(base + ".key", zumsign::FormatPrivateKey(key), 0600) && WritePublic(key, base) ? 0 : 1;
}

int PubKey(const std::string& key_file, const std::string& base) {
  zumsign::PrivateKey key;
  return LoadKey(key_file, &key) && WritePublic(key, base) ? 0 : 1;
}

// The key is loaded before any file is touched. Files are then signed one by one, and the first
// failure ends the run: those before it keep their new line, those after it are unchanged.
// Repeating the whole command would add a second line to the ones already done.
int Sign(const std::string& key_file, const std::vector<std::string>& files) {
  zumsign::PrivateKey key;
  if (!LoadKey(key_file, &key)) return 1;
  for (const std::string& file : files) {
    std::string data;
    if (!ReadFile(file, &data)) return 1;
    if (!zumsign::AppendSignature(&data, key)) {
      std::fprintf(stderr, "signtool: %s is empty or already carries 20 signature lines\n", file.c_str());
      return 1;
    }
    // The rename puts a new file in place of the old one, so the permissions are carried over by
    // hand. The mask drops the file type: 0100755 becomes 0755.
    struct stat st {};
    mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (!WriteFile(file, data, mode)) return 1;
  }
  return 0;
}

int Signature(const std::string& file) {
  std::string data;
  if (!ReadFile(file, &data)) return 1;
  std::string text = zumsign::SignatureText(data);
  if (text.empty()) {
    std::fprintf(stderr, "signtool: %s carries no signature line\n", file.c_str());
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

int Verify(const std::vector<std::string>& records, const std::string& file) {
  std::string data;
  if (!ReadFile(file, &data)) return 1;
  // Sized once, before the loop, because the key references are built from pointers into these
  // strings; growing the vector later could move them and leave the references dangling.
  std::vector<std::string> loaded(records.size());
  std::vector<zumsign::SignKeyRef> keys;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!ReadFile(records[i], &loaded[i])) return 1;
    keys.push_back({loaded[i].data(), loaded[i].size()});
  }
  int rc = zumsign::sign_check_buffer(data.data(), data.size(), nullptr, false, keys.data(), keys.size(), false);
  // The check's own code is printed too, since the exit status folds every code but 0 into 1.
  std::printf("%s: %s (%d)\n", file.c_str(), rc == 0 ? "good" : "not valid", rc);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  if (command == "genparams" && args.size() == 2) return GenParams(args[1]);
  if (command == "genkey" && args.size() == 3) return GenKey(args[1], args[2]);
  if (command == "pubkey" && args.size() == 3) return PubKey(args[1], args[2]);
  if (command == "sign" && args.size() >= 3) return Sign(args[1], {args.begin() + 2, args.end()});
  if (command == "signature" && args.size() == 2) return Signature(args[1]);
  if (command == "verify" && args.size() >= 2) {
    std::vector<std::string> records;
    size_t i = 1;
    // Takes -k pairs while something follows the value's place. For "verify -k A -k B F" i goes 1,
    // 3, 5 and stops on F, the last argument. For "verify -k A" it ends at 3, past the end, and
    // the usage is printed.
    for (; i + 1 < args.size() && args[i] == "-k"; i += 2) records.push_back(args[i + 1]);
    // The tool carries no key of its own: the build runs it to make the key
    // the programs carry.
    if (records.empty() || i + 1 != args.size()) return Usage();
    return Verify(records, args[i]);
  }
  return Usage();
}
