// JournalFile: the on-disk form of a transaction journal, the record of what
// one transaction of the updater is about to switch in a folder's files.
//
// The journal of a folder F is the file F + ".orvalle-transaction/journal";
// the reserve copies it names lie in F + ".orvalle-transaction/reserve/".
// Its text is one record a line:
//
//   orvalle-transaction 1                    first line, the format version
//   kind update|rollback|mirror|link         what the transaction is
//   kept DIR                                 update: the reserve folder that
//                                            receives the kept copies; rollback:
//                                            the reserve folder it empties
//   clear DIR                                update: emptied before they go in
//   home DIR                                 mirror: the bases folder whose
//                                            runs own this journal (its lists
//                                            file is theirs too)
//   linked DIR                               link: the folder whose journal
//                                            names a file of this folder's runs
//   replace TARGET RESERVE                   TARGET's old bytes are about to be
//                                            copied to RESERVE and TARGET
//                                            overwritten or removed
//   rewrite TARGET RESERVE                   the same for a record file (the
//                                            lists file) whose copy is dropped
//   add TARGET                               a new file is about to be made
//   mkdir DIR                                a folder is about to be made
//   commit                                   everything is switched: from here
//                                            the transaction counts
//   cleared                                  finish: "clear" has been emptied
//   promote TARGET RESERVE                   finish: RESERVE is the kept copy
//                                            of TARGET
//
// Each record line ends with " #" and the FNV-1a hash (8 hex digits) of the
// text before it; fields are separated by one blank and show a blank,
// control characters, "%", "#" and DEL as "%XX". The file is made with its
// header (version, kind and the folder records) under a temporary name and
// renamed into place; each later record is appended and flushed (fdatasync)
// before the step it announces begins.
//
// Only the last line can be incomplete, cut by a crash while it was
// written: it has no line end, and the step it announced never began.
// Reading stops there, and the first record appended after such a reading
// cuts it off (and flushes the cut) first, so that no record ever follows a
// torn line. A record that cannot be written or flushed is cut off the same
// way at once. A whole line (with its line end) that fails its hash, last
// or not, is no crash's doing: the journal is unreadable, and nothing is
// done from it. Whole lines lost at the end show as reserve copies, or
// markers of added files and folders (AddedMarkerName), that no record names
// (journal_trust.h); the reserve folder is emptied before the journal goes,
// so copies without a journal are refused too, never removed.
//
// The hidden folder lies in a folder others may write. It is opened once,
// without following a link (no_follow.h), and kept open: the journal, the
// reserve folder and the checks of both are reached through that descriptor,
// so that the folder checked is the folder acted in.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "updater/model/string.h"

enum class JournalVerb {
  kKind,
  kKept,
  kClear,
  kHome,
  kLinked,
  kReplace,
  kRewrite,
  kAdd,
  kMkdir,
  kCommit,
  kCleared,
  kPromote
};

struct JournalRecord {
  JournalVerb verb;
  STRING first;   // the kind, a folder or a target
  STRING second;  // a reserve copy
};

// The hidden folder of the journal of folder (which ends with "/").
STRING JournalFolder(const STRING& folder);
// The name of the empty file in the reserve folder that stands for the
// "add" or "mkdir" record at index (counting the header's records): made
// after the record, it shows a record lost from the journal's end.
STRING AddedMarkerName(size_t index);

struct JournalText {
  std::vector<JournalRecord> records;
  size_t sound = 0;  // bytes up to the end of the last sound line
};

// The records of a journal's text, up to a damaged last line; nullopt when
// the first line is not a journal's or a damaged line is not the last.
std::optional<JournalText> ParseJournalText(std::string_view text);

class JournalFile {
 public:
  explicit JournalFile(const STRING& folder);
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  ~JournalFile();

  // Makes the hidden folder, its reserve folder and the journal with the
  // header records, in one durable step; false when a journal exists, or
  // when a hidden folder found there is not this user's alone.
  bool Create(const std::vector<JournalRecord>& header);
  // Opens the hidden folder (a real folder, reached without a link) and
  // keeps it open; false, errno set, when that fails.
  bool OpenHidden();
  // Why the hidden folder, its reserve folder or the journal cannot be
  // trusted (a link, not a folder or file of this process's user, or
  // writable by others), or empty when they can. Opens the hidden folder:
  // the steps that follow act in the folder checked here.
  STRING Untrusted();
  // The reserve folder, opened through the open hidden folder without
  // following a link; not ok() (errno set) when that fails.
  UniqueFd OpenReserve() const;
  // Opens the journal made or read before for appending; a damaged last
  // line the reading stopped at is cut off, and the cut flushed, first.
  bool OpenForAppend();
  // Appends one record and flushes it to disk. False when that fails: the
  // file is then cut back to the records before it (flushed), so that it
  // says exactly what the records that were appended say; when even that
  // fails, Intact() turns false and nothing more is appended, since the
  // failed record may or may not be on disk.
  bool Append(const JournalRecord& record);
  // The records of the journal, up to a damaged last line; nullopt when
  // there is no journal or it is unreadable (ParseJournalText).
  std::optional<std::vector<JournalRecord>> Read();
  bool Exists();
  // False once a failed record could not be cut off: what the file says is
  // then known only to the next run that reads it.
  bool Intact() const { return intact_; }
  // Removes the journal, then the hidden folder with what is left in it;
  // true when there was none.
  bool Remove();

  const STRING& HiddenFolder() const { return hidden_; }
  STRING ReserveFolder() const { return hidden_ + "reserve/"; }
  STRING Path() const { return hidden_ + "journal"; }

 private:
  // Cuts the file to sound_ and flushes the cut.
  bool Cut();
  bool MakeFolders();

  STRING folder_;
  STRING hidden_;
  UniqueFd hiddenFd_;
  int fd_ = -1;
  off_t sound_ = -1;  // bytes of sound records; -1 before Create or Read
  bool intact_ = true;
};
