#pragma once
// The message analyzer of one anti-virus worker. For one envelope it groups
// the recipients by policy group, parses the message once, decides for every
// part and every group with recipients whether the part is filtered or what
// the engine says of it, writes each group's processed copy, and carries out
// the groups' decisions: copies, notifications, statistics.
//
// Nothing infected passes because something failed: a part the engine
// cannot check is ERROR, and the group's ActionError decides. A part the
// gateway could not write out or read back for the check, a processed copy
// or a notification it could not make (a full disk, no descriptor left) is
// never judged at all: the analysis fails, and the message is checked again
// later. Processed copies and notifications are held until the whole
// envelope is analysed and enter the queue together; an envelope whose
// analysis cannot finish keeps every recipient and is tried again later.
#include <cstdint>
#include <ctime>
#include <istream>
#include <ostream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/file_read.h"
#include "gateway/analysis/part_body.h"
#include "gateway/config/policy_group.h"
#include "gateway/core/retry_schedule.h"
#include "gateway/core/stat_record.h"
#include "gateway/mime/message_behind.h"
#include "gateway/mime/mime_decoder.h"
#include "gateway/mime/mime_parser.h"
#include "gateway/analysis/local_failure.h"
#include "gateway/compose/notification.h"
#include "gateway/compose/pending_envelopes.h"
#include "gateway/queue/temp_file_writer.h"
#include "gateway/queue/temp_files.h"
#include "template/lang_context.h"

#include "bases/modules/readings.h"

class CBasicAVProxy;
class CEnvelope;
class CQueue;

// Delivers one statistics record to the sink the target names (AVStatistics).
using StatRecordWriter = std::function<void(const std::string& target, const CStatRecord& record)>;

// What an analysis of one envelope came to. The analyzer changes no queue
// state: the daemon's outcome module moves the envelope on as the outcome
// says, takes its wait from the one schedule and asks for its reports.
enum class AnalysisOutcome {
  kDone,         // checked: on to esReadyToSplit (or esFinished) with the pending copies and notifications
  kRetryLater,   // failed: back to esToCheck with every recipient, to be analysed again
  kPutOff,       // put off after a local shortage, which counts no failure
  kNotDue,       // handed back unchanged: an earlier wait has not ended
  kQuarantined,  // failed too often: kept in quarantine, administrator told, the recipients done
  kSetAside,     // its data file is damaged (missing, no regular file, cut): to corrupt/
  // Only the daemon's, after it settled a wait: the message has waited long
  // enough that its sender is owed a word.
  kDelayNoticeDue,  // past the delay-notice age, no notice sent yet: told, then handed back
  kLifetimeOver,    // past the queue lifetime: every recipient failed, then finished
};

// An outcome with what the daemon needs to apply it.
struct AnalysisResult {
  AnalysisOutcome outcome = AnalysisOutcome::kRetryLater;
  // kPutOff: why (the put-off's log line says it); kSetAside: how the data
  // file is damaged (completes "its data file <path> ...").
  std::string reason;
  // kRetryLater: the failures counted, this one included.
  int failures = 0;
  // kDone, kQuarantined: the recipients served; they leave the envelope
  // once the copies serving them are stored.
  std::vector<std::string> served;
  // kDone: the notifications are stored held, and count once the envelope
  // bears the mark (CEnvelope::SetNotificationsQueued, written in its state).
  bool mark_notifications = false;
  // kDone, kQuarantined: the processed copies and notifications made, to
  // enter the queue with the envelope's change.
  std::unique_ptr<PendingEnvelopes> pending;
};

class CMailAnalizer : public CBasicMailParser {
 public:
  CMailAnalizer();
  ~CMailAnalizer() override;
  CMailAnalizer(const CMailAnalizer&) = delete;
  CMailAnalizer& operator=(const CMailAnalizer&) = delete;

  // The analyzer's temporary files live in a private folder (mode 0700) it
  // makes under temp_folder and removes when it is destroyed. The folder is
  // named kTempFolderPrefix, the process id, "." and a random suffix, so that
  // the next start can remove what a process killed with SIGKILL left.
  static constexpr char kTempFolderPrefix[] = "vestra-av.";
  void Init(const std::string& temp_folder, const CPolicyGroupList& groups, CQueue* queue, CBasicAVProxy* proxy,
            bool trace_info, const std::string& stat_target);
  void SetHostName(const std::string& host_name) { host_name_ = host_name; }
  void SetNotifySender(const std::string& sender) { notify_sender_ = sender; }
  void SetStatRecordWriter(StatRecordWriter writer) { stat_writer_ = std::move(writer); }
  // How many readings of other readers a message may have
  // (extra_budget_): READING_BOUND_READINGS, far above real mail; tests
  // set fewer.
  void SetReadingsBound(size_t bound) { readings_bound_ = bound; }

  // The anti-virus worker's one call per envelope taken in esChecking: groups,
  // analyses and makes the copies and notifications, and says what is to
  // become of the envelope, which stays held as it came, every recipient in
  // it. Never throws.
  AnalysisResult ProcessEnvelope(CEnvelope& envelope);
  // The daemon could not store what a kDone result holds (`failure` says
  // why): the failure exit of the analysis, as if it had failed there
  // (put off for a shortage, counted otherwise, quarantined at the last).
  AnalysisResult CommitFailed(CEnvelope& envelope, const LocalFailure& failure);
  // False while an earlier failed analysis of the envelope waits out its
  // back-off; the manager leaves such envelopes in esToCheck.
  static bool IsAnalysisDue(const CEnvelope& envelope);
  // The wait before a message put off for a local shortage is checked again.
  static constexpr time_t kShortageBackoffSeconds = RetrySchedule::kAnalysisPutOffSeconds;
  // After this many failures in a row the message is kept in quarantine.
  static constexpr int kMaximalAnalysisFailures = RetrySchedule::kAnalysisFailuresBeforeQuarantine;

  // The steps ProcessEnvelope runs, in this order.
  void Reset();
  void GroupRecipients(const std::string& sender, const std::vector<std::string>& recipients,
                       std::vector<std::string>& checked, bool& any_checked, const std::string& envelope_id);
  // False when the message could not be analysed or its results could not be
  // queued: nothing is then queued and the checked list is unchanged.
  bool ProcessGroups(const std::string& data_path, std::vector<std::string>& checked, CEnvelope& envelope);
  void WriteStatistics(const CEnvelope& envelope, bool checked, int32_t worst, const std::string& names);

  // Makes the processed copy's envelope (held until the analysis ends); its
  // id, or "unknown".
  std::string QueueProcessedCopy(CQueue* queue, const CEnvelope& received, const std::vector<std::string>& recipients,
                                 const std::string& copy_path);
  void Notify(int kind, const CEnvelope& received, const std::vector<std::string>& notify_recipients,
              const std::vector<std::string>& group_recipients, const vorn::lang_context& group_context,
              const std::string& source_path, const std::string& destination_path, const std::string& template_text);

  // CBasicMailParser.
  void BeginMessage() override;
  void FinishMessage() override {}
  void HeaderLine(const std::string& line) override;
  void BeginBody(MimeParameters& parameters) override;
  void BodyLine(const std::string& line) override;
  void EndMessage(const std::string& line, int part_kind, bool malformed) override;
  void SetBoundary(const std::string& boundary) override { boundary_ = boundary; }
  void SetMessageId(const std::string&) override {}
  void EndNested() override;
  // The parser's plain words for what is wrong with the part it ends next
  // (an unreadable boundary, an encoding on a multipart, ...); a malformed
  // part the parser gave none for reads kMalformedReason.
  static constexpr char kMalformedReason[] = "malformed MIME structure";
  void MalformedReason(const char* reason) override { malformed_reason_ = reason; }
  void OtherReadersPartStarts(const std::string& header) override { body_.OtherPartStarts(header); }
  void OtherReadersPartBreak(bool opens) override { body_.OtherPartBreak(opens); }

  void FlushHeldLine(CPolicyGroup& group);
  // The status of the part's worst reading; statuses gets that of every
  // reading. encodings: those of the part's own reading; reader_encodings
  // and the raw body where the part was decoded are other readers'
  // readings. Where `extra` (see CheckBody) what the engine cannot look into
  // is dropped in every reading; a cure stands on the part's own decoding.
  // copy_tag: the tag of the names of its copies for the engine
  // (kEngineCopyTag, or kTextCopyTag for a part declared a text).
  int32_t CheckPart(const std::string& body_file, const std::vector<std::string>& encodings,
                    const std::vector<std::string>& reader_encodings, bool extra, std::string& decoded_file,
                    std::string& used_encoding, CheckStatusSet& statuses, const char* copy_tag = kEngineCopyTag);
  // The tags of the engine's copies of a part. A part declared a text
  // (text/*, or no type) is shown as text by mail readers: a message the
  // engine finds in it (a saved message, an mbox) is read as one only by
  // a mail program that opens it, another reader's reading. Its copies'
  // names say so, as the mail module's own readings' names do
  // (READING_OTHER_MARK), and the module reads such a message
  // leniently: what it finds counts, what it cannot read for sure does not.
  static constexpr char kEngineCopyTag[] = "_D_";
  static constexpr char kTextCopyTag[] = "_T_(" READING_OTHER_MARK;
  void RebuildTopHeader();
  void WriteHeaderLines(CPolicyGroup& group);

  const CPolicyGroupList& Groups() const { return groups_; }

  // A group's notices list every part with a finding, but only this many
  // clean ones: the others are counted (OMITTED_PARTS, a variable and a node
  // at the top, present when there are any), so that what a message of many
  // parts holds in memory grows with what was found in it, not with its
  // size. No ordinary message has as many parts.
  static constexpr size_t kListedCleanParts = 1000;

 private:
  // The check of the current part, made once for the first group that needs it.
  struct PartCheck {
    bool done = false;
    int32_t status = 0;
    // Every status the part stands for: its own, those of its other
    // readings, and for a forwarded message taken apart those of all its
    // parts; status is the most severe of them.
    CheckStatusSet statuses;
    vorn::lang_context scan_result;
    std::string names;
    // Why there is no plain verdict (the engine's word or the parser's), set
    // with the status: for a forwarded message, that of the part that gave it.
    std::string reason;
    std::string decoded_file;
    std::string used_encoding;
    // Why the part (or the part inside it that gave the status) could not
    // be read for sure: one of the parser's mime_malformed texts; nullptr
    // when it could.
    const char* malformed_reason = nullptr;
  };

  // The reason of an encoded forwarded message that cannot be decoded.
  static constexpr char kUndecodableReason[] = "the forwarded message could not be decoded";
  // The reason of a part some of whose other readers' readings were not
  // made: the message's bound on them (extra_budget_) was spent.
  static constexpr char kReadingsBoundReason[] =
      "not completely checked (more readings of other readers than a message may have)";

  std::string TempPrefix(const char* tag) const;
  // Records the first local failure of the analysis; false.
  bool NoteLocalFailure(const char* action, const std::string& what, const std::string& path, int error);
  // Writes target from the body file through transform (a decoding, or a
  // plain copy); false, with the local failure noted (`what` names the
  // target), when either file fails.
  bool WriteFromPart(const std::string& body_file, const std::string& target, const char* what,
                     const std::function<void(std::istream&, std::ostream&)>& transform);
  // Gives a file to the engine's user; false, with the local failure noted.
  bool ForEngine(const std::string& file, const char* what);
  // Decodes the body file into decoded (made for the engine's user); false
  // (a local failure noted) when that cannot be done.
  bool DecodeInto(CMimeDecoder::decoder_t decoder, const std::string& body_file, const std::string& decoded);
  // Makes the analyzer's own folder under temp_base_; false, with errno,
  // when it cannot.
  bool MakeTemporaryFolder();
  void RemoveTemporaryFolder();
  void CheckPartOnce(PartCheck& check, const char* malformed_reason, int part_kind);
  // The search for a message behind a part's start (CheckMessageBehind)
  // made on the bytes of the part's first decoding as DecodeInto writes
  // them for the engine, so that the part is not decoded a second time for
  // it: for the body file named (`file`, set while that part is checked),
  // the decoder it was made with once a decoding was written whole.
  struct BehindSearchMade {
    std::string file;
    CMimeDecoder::decoder_t decoder = nullptr;
    MessageBehindSearch search;
  };
  // The search made for `body_file` with `decoder`, or nullptr.
  MessageBehindSearch* BehindSearchFor(const std::string& body_file, CMimeDecoder::decoder_t decoder);
  // The check of a body with its header's parameters, at depth inside
  // encoded forwarded messages and other readers' readings: ERROR for a
  // malformed part, an encoded forwarded message taken apart
  // (CheckEncodedMessage), anything else through CheckPart; with the
  // engine's result and names.
  //
  // extra: the body is what another reader reads (a part written out in a
  // text, a uuencoded or BinHex block found in one, a part as a reader that
  // reads its header on or matches a delimiter without case reads it), no
  // part of the message's own structure. Such a reading adds objects to
  // check, and what is found in them is the verdict; but what is damage
  // (the engine's corrupted or encrypted, what the parser cannot read for
  // sure) is dropped, never a verdict of its own: the bytes are not what the
  // message says, and readers that make nothing of them give nothing. A
  // reading cut short (the engine's not completely checked, a part the
  // parser stopped at one of its bounds: mime_malformed::IsBound) and a
  // check that could not be made (the engine failed or timed out) are ERROR
  // in any reading.
  void CheckBody(const std::string& body_file, const MimeParameters& parameters, const char* malformed_reason,
                 PartCheck& check, size_t depth, bool extra);
  void CheckEncodedMessage(const std::string& body_file, const std::vector<std::string>& encodings, PartCheck& check,
                           size_t depth, bool extra);
  // The message in `file` taken apart with the parser every message is
  // read with, and each of its parts checked as a part of the message
  // itself, with the readings other readers make of it (CheckOtherReadings);
  // the worst check stands (TakeWorseCheck). Each part keeps the line ends
  // it has in the file; a file that holds a CR alone is taken apart twice,
  // with and without a line end there.
  void CheckMessageFile(const std::string& file, PartCheck& check, size_t depth, bool extra);
  // Bytes [start, end) of body_file (to its end for
  // CEmbeddedBlocks::kToTheEnd), behind `header` where there is one,
  // written out under prefix; checked as a body of their own with
  // parameters, or, as_message, taken apart as a message
  // (CheckMessageFile); the worse check stands (TakeWorseCheck). One that
  // cannot be written out is a local failure (`what` names it): nothing
  // reports the ERROR it leaves here.
  struct BodyRange {
    std::streamoff start = 0;
    std::streamoff end = CEmbeddedBlocks::kToTheEnd;
    const std::string* header = nullptr;
  };
  void CheckBodyRange(const std::string& body_file, const BodyRange& range, const MimeParameters* parameters,
                      const char* prefix, const char* what, PartCheck& check, size_t depth, bool extra);
  // Another reading of the part (or a part inside it: a forwarded message)
  // joins what the part stands for: every status it found, every finding
  // and name once; where it is more severe (MoreSevere), its status, reason
  // and result stand for the part. Beside another reading that found
  // something a cure cannot stand (AsFound): check's own covers only the
  // reading it was made on, other's is not kept.
  static void TakeWorseCheck(PartCheck& check, const PartCheck& other);
  // What other readers read in a body besides the part itself (PartBody):
  // the blocks they decode as parts of their own, each checked as they
  // decode it, and the stretches they read as parts, each taken apart as
  // they read it; all of them extra readings (CheckBody), bounded for the
  // whole message by extra_budget_, where one the same as another of the
  // body (RepeatedReadings) is made and counted once; and a message behind
  // the start of the part (CheckMessageBehind). The worst check stands
  // (TakeWorseCheck).
  void CheckOtherReadings(const std::string& body_file, const PartBody& body, const MimeParameters& parameters,
                          PartCheck& check, size_t depth);
  // A message behind the start of the part's own reading, looked for to
  // its end (MessageBehindSearch), taken apart as the readers that read on
  // to it do: another reader's reading. A header found too long to be read
  // leaves the part not completely checked.
  void CheckMessageBehind(const std::string& body_file, const MimeParameters& parameters, PartCheck& check,
                          size_t depth);
  // A text part (text/*) of a charset whose ASCII text is other bytes
  // (UTF-16, UTF-32, UTF-7, EBCDIC: ConvertedCharset), decoded as its own
  // reading decodes it and converted to UTF-8, as Ruby's mail gem gives it:
  // another reader's reading (CheckBody's extra), one per such charset the
  // part names, two for UTF-16 or UTF-32 of no declared order whose text
  // has no byte order mark (both orders). A part of any other charset costs
  // nothing here.
  void CheckConvertedText(const std::string& body_file, const MimeParameters& parameters, PartCheck& check,
                          size_t depth);
  // One more reading of other readers, taken from extra_budget_: false
  // where none is made, the part found infected already or the bound spent
  // (NoteReadingsBound).
  bool SpendReading(PartCheck& check);
  // A reading a bound kept from being made: the part is ERROR (the
  // reason, kReadingsBoundReason for the message's bound on readings)
  // unless something worse was found. Never dropped as another reader's
  // reading is: no reading was made to drop.
  static void NoteReadingsBound(PartCheck& check, const char* reason = kReadingsBoundReason);
  void WritePart(CPolicyGroup& group, int32_t action, int part_kind, const MimeParameters& parameters,
                 const PartCheck& check, const vorn::lang_context& part_node);
  void WritePlaceholder(CPolicyGroup& group, int part_kind, const vorn::lang_context& part_node);
  // Hangs the part's node under the group's notification context, or counts
  // it (kListedCleanParts).
  void ListPart(size_t group_index, int32_t status, vorn::lang_context&& part_node);
  void CopyFileInto(const std::string& path, std::ostream& out);
  void OpenGroupCopies();
  void CloseGroupCopies();
  int32_t FinishGroups(const std::string& data_path, std::vector<std::string>& checked, const CEnvelope& envelope,
                       std::string& names);
  // What became of a group's backup or quarantine copy.
  struct SavedCopy {
    bool written = false;
    bool quarantine = false;
    std::string file_name;  // its name in the folder: the envelope id, or id.N
    std::string path;       // its folder and name
    std::string reason;     // why it could not be written
    int error = 0;          // and its errno
  };
  // A backup or quarantine copy of the received message for the group's
  // recipients; a copy that cannot be written is logged with the reason.
  SavedCopy WriteGroupCopy(const CPolicyGroup& group, size_t index, bool quarantine, int32_t status,
                           const std::string& data_path, const CEnvelope& envelope);
  // Removes the copies this analysis wrote (it is tried again).
  void RemoveCopies();
  static vorn::lang_context CopyAction(const SavedCopy& saved);
  void NotifyGroup(CPolicyGroup& group, const std::string& data_path, const CEnvelope& envelope);
  // The failure exit: what becomes of an envelope whose analysis failed
  // (local_failure_ says why, damaged_data_ when its data file is damaged).
  AnalysisResult Failed(CEnvelope& envelope);
  // Makes the quarantine copies and the administrators' notices into
  // `result` (kQuarantined); false, with nothing kept, when one cannot be.
  bool Quarantine(CEnvelope& envelope, AnalysisResult& result);

  std::string host_name_;
  std::string data_path_;  // the data file of the envelope being analysed
  std::string notify_sender_;
  CTemporaryFileProducer temp_files_;
  std::string temp_base_;                     // the folder it is made in
  std::string temp_folder_;                   // the analyzer's own folder, removed at the end
  PartBody body_{PartBody::LineEnds::kCrLf};  // the current part's body, in body_file_
  // The groups' processed copies being written, by group.
  std::vector<std::unique_ptr<TempFileWriter>> group_copies_;
  // The first failure of the gateway's own in this analysis.
  LocalFailure local_failure_;
  // How the data file is damaged ("is missing", ...), when the last
  // ProcessGroups found it so; see CQueue::OpenDataFile.
  std::string damaged_data_;
  std::string body_file_;
  BehindSearchMade behind_made_;
  // Readings of a message behind a part's start under way: inside one, no
  // message behind a part's start is looked for again. A reader that opens
  // the file reads that message once; the bytes of every part of it behind
  // the start of the part would otherwise be read again in each reading
  // of it, and a few KB of nested ones made thousands of readings.
  size_t behind_readings_ = 0;
  std::string stat_target_;
  std::vector<std::string> header_lines_;
  std::string held_line_;
  MimeParameters parameters_;
  const char* malformed_reason_ = nullptr;  // the parser's reason for the part that ends next
  std::string boundary_;
  std::vector<std::string> boundaries_;               // every boundary the message's headers name
  std::unordered_set<std::string> known_boundaries_;  // the same, to find one fast
  // How many nested heads enclose the current part, and for each group the
  // depth from which parts went with a nested head it removed or replaced.
  static constexpr size_t kNotRemoved = SIZE_MAX;
  size_t depth_ = 0;
  std::vector<size_t> removed_from_depth_;
  // For each group: the clean parts its notification context lists, and
  // those it leaves out.
  struct ListedParts {
    size_t clean = 0;
    size_t omitted = 0;
  };
  std::vector<ListedParts> listed_parts_;
  // The parts the message may still have: its parse and the parses of the
  // forwarded messages decoded out of it share them.
  MimePartBudget part_budget_;
  // The parts, blocks and stretches other readers read in the message that
  // are still checked (CheckBody's extra readings): past them, no more such
  // readings are made, the message's own parts are all checked, and a part
  // with a reading left unmade is not completely checked
  // (NoteReadingsBound).
  MimePartBudget extra_budget_;
  size_t readings_bound_ = READING_BOUND_READINGS;
  bool first_part_ = false;
  CPolicyGroupList groups_;
  CBasicAVProxy* proxy_ = nullptr;  // not owned
  CQueue* queue_ = nullptr;         // not owned
  bool trace_info_ = false;
  StatRecordWriter stat_writer_;
  std::unique_ptr<PendingEnvelopes> pending_;
  std::vector<std::string> copy_paths_;  // backup and quarantine files of this envelope
  // A processed copy, or the only copy of a blocked message, could not be
  // made: nothing is reported and the envelope is analysed again later.
  bool kept_for_retry_ = false;
  // The envelope says its notifications were queued by an analysis that a
  // crash cut short: this analysis queues none.
  bool notifications_queued_before_ = false;
  // Stores the notifications the analysis holds under held names, for the
  // daemon to mark the envelope, whose mark commits them; `mark` says
  // whether it must. False (a local failure noted) when they cannot be.
  bool StoreNotifications(const CEnvelope& envelope, bool& mark);
};

// Line-end normalisation of header and body lines: CR dropped, LF as CR LF.
std::string NormaliseLineEnds(const std::string& line);
// Every CR LF, CR alone and LF alone of the text as CR LF.
std::string CanonicalLineEnds(std::string_view text);
// The text with a blank in front of every line that begins with "--" and one
// of the boundaries, so that no reader takes it for a delimiter.
std::string EscapeBoundaryLines(const std::string& text, const std::vector<std::string>& boundaries);
// The values stored under key, each once in their order, joined by ", ".
std::string JoinPartValues(const MimeParameters& parameters, const std::string& key);
// Appends the name to names, ", " between them; an empty name adds nothing.
void AppendName(std::string& names, const std::string& name);
// The names of a list joined by ", ", in order.
std::vector<std::string_view> SplitNames(std::string_view names);
// Appends the names of more that names does not hold yet.
void AppendNewNames(std::string& names, const std::string& more);
