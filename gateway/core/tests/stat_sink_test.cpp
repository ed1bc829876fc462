// The statistics line and its sinks: fields that stay in their place, the
// file sink's mode, and a socket sink that drops a line quietly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/loopback_ports.h"
#include "common/testing/temp_folder.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/core/stat_record.h"
#include "gateway/core/stat_writer.h"

namespace {
// Builds sample records, formats them with FormatStatLine and splits the result at its tabs, so
// that a check can name a column by its index. The sink tests send the same record through a file
// and through a loopback socket. Each write keeps one order: OpenStatWriter puts the writer from
// CreateStatWriter into a holder, WriteStatRecord emits the line, and CloseStatWriter ends the use
// of that holder until the next open.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline gives no field after a final tab. The sample line ends in an empty message id, so
  // without this step it would count 7 fields instead of 8.
  if (!line.empty() && line.back() == '\t') fields.push_back("");
  return fields;
}

CStatRecord SampleRecord() {
  CStatRecord record;
  record.size = 1234;
  record.sender = "S";
  // The blank and the line end around the address must not reach the line: its column reads <R1>.
  record.AddRecipient(" R1\r\n");
  record.AddRecipient("R2");
  record.AddVerdict(kVerdictClean);
  record.client_address = "10.0.0.1";
  return record;
}

TEST(StatLineTest, FieldsOfTheLine) {
  FakeClock clock(1700000000);
  SetCurrentClock(&clock);
  const std::string line = FormatStatLine(SampleRecord());
  // Uninstalled before the first assertion: a failing ASSERT_EQ leaves the test, and the clock is
  // a local object that must not stay installed after its end.
  SetCurrentClock(nullptr);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(Fields(line.substr(0, line.size() - 1)),
            (std::vector<std::string>{"1700000000", "1234", "<S>", "<R1>,<R2>", "clean", "", "10.0.0.1", ""}));

  CStatRecord empty;
  empty.AddVerdict(kVerdictNotChecked);
  empty.AddVerdict(kVerdictInfected);
  EXPECT_EQ(Fields(FormatStatLine(empty)).at(2), "<>");
  EXPECT_EQ(Fields(FormatStatLine(empty)).at(4), "not_check,infected");
}

TEST(StatLineTest, ValuesFromTheMessageStayInTheirField) {
  CStatRecord record = SampleRecord();
  // Each tab, CR and LF becomes one blank, so the CR LF pair gives the two blanks expected in
  // fields[7].
  record.message_id = "<id\tx\r\nInjected\tline>";
  record.sender = "a\tb";
  record.names = {"Virus\nA", "B"};
  const std::string line = FormatStatLine(record);
  // The one line break left is the terminator; a break kept from the id or a name would split the
  // record in two.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const auto fields = Fields(line.substr(0, line.size() - 1));
  // An assertion that ends the test, since the indexes below would run past a shorter vector.
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[2], "<a b>");
  EXPECT_EQ(fields[5], "Virus A,B");
  EXPECT_EQ(fields[7], "<id x  Injected line>");
}

TEST(StatRecordTest, AddNamesSkipsEmptyParts) {
  CStatRecord record;
  record.AddNames(",,x, y ,,");
  EXPECT_EQ(record.names, (std::vector<std::string>{"x", "y"}));
  record.AddNames(",,,");
  record.AddNames("");
  EXPECT_EQ(record.names.size(), 2u);
  // A part is dropped only if it is empty before trimming: the middle one here holds two blanks,
  // so it stays and is trimmed to an empty name.
  record.AddNames("a,  ,b");
  EXPECT_EQ(record.names, (std::vector<std::string>{"x", "y", "a", "", "b"}));
}

TEST(StatWriterTest, ValuesThatGiveNoSink) {
  // A host alone is not enough: "localhost" has no port and "localhost:" an empty one.
  for (const char* value : {"", "localhost", "localhost:"}) {
    EXPECT_EQ(CreateStatWriter(value), nullptr) << value;
  }
  EXPECT_NE(dynamic_cast<CFileStatWriter*>(CreateStatWriter("/x/y").get()), nullptr);
  EXPECT_NE(dynamic_cast<CSocketStatWriter*>(CreateStatWriter("127.0.0.1:9").get()), nullptr);
}

TEST(StatWriterTest, FileSinkAppendsOneLinePerRecordWithMode0640) {
  const TempFolder folder("stat-sink");
  const std::string path = folder / "stat.txt";
  // With no mask, the mode on disk is the one the sink asked for. A mask of 027 would turn 0666
  // into 0640 as well and hide a wrong mode.
  const mode_t old_mask = umask(0);
  for (int i = 0; i < 2; ++i) {
    StatWriterHolder holder;
    // The second pass opens the file again, so the final count of two lines shows that opening
    // does not truncate it.
    OpenStatWriter(holder, CreateStatWriter(path));
    WriteStatRecord(holder, SampleRecord());
    CloseStatWriter(holder);
    EXPECT_EQ(holder, nullptr);
  }
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(Fields(line).size(), 8u);
    ++lines;
  }
  EXPECT_EQ(lines, 2);
}

// The iterator's own descriptor is counted too. Each call includes it, so two results can still be
// compared with each other.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(StatWriterTest, SocketSinkSendsTheLineOrDropsItQuietly) {
  LoopbackListener listener(1);
  const std::string target = "127.0.0.1:" + std::to_string(listener.port());

  std::string received;
  // The peer reads until the connection closes, so it is joined only after CloseStatWriter;
  // `received` is not touched by this thread before that join.
  std::thread peer([&] {
    const int client = listener.Accept();
    char buffer[512];
    ssize_t n;
    while ((n = read(client, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    close(client);
  });
  StatWriterHolder holder;
  OpenStatWriter(holder, CreateStatWriter(target));
  WriteStatRecord(holder, SampleRecord());
  CloseStatWriter(holder);
  peer.join();
  // The line break is still attached here, so the empty last column reads as "\n" and counts as
  // the eighth field.
  EXPECT_EQ(Fields(received).size(), 8u);
  EXPECT_EQ(received.back(), '\n');
  close(listener.Release());

  // Nobody listens (on a port held so that no other test listens there
  // meanwhile): the line is lost, no descriptor stays open.
  const ReservedPort nobody;
  // Counted after `nobody` exists, so that whatever it holds open is in both counts.
  const int before = OpenDescriptors();
  OpenStatWriter(holder, CreateStatWriter("127.0.0.1:" + std::to_string(nobody.port())));
  WriteStatRecord(holder, SampleRecord());
  CloseStatWriter(holder);
  EXPECT_EQ(OpenDescriptors(), before);
}
}  // namespace
