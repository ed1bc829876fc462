// JournalFile: the on-disk form of a transaction journal, the record of what
// one transaction of the updater is about to switch in a folder's files.
//
// The journal of a folder F is the file F + ".orvalle-transaction/journal";
// the reserve copies it names lie in F + ".orvalle-transaction/reserve/".
// Its text is one record a line:
//
//   orvalle-transaction 1                    first line, the format version
//   kind update|rollback|mirror              what the transaction is
//   kept DIR                                 update: the reserve folder that
//                                            receives the kept copies; rollback:
//                                            the reserve folder it empties
//   clear DIR                                update: emptied before they go in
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
// header (version, kind, kept, clear) under a temporary name and renamed
// into place; each later record is appended and flushed (fdatasync) before
// the step it announces begins. A line that is incomplete or fails its hash
// can only be the last one, cut by a crash while it was written: reading
// stops there, and the step it announced never began.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "updater/model/string.h"

enum class JournalVerb { kKind, kKept, kClear, kReplace, kRewrite, kAdd, kMkdir, kCommit, kCleared, kPromote };

struct JournalRecord {
  JournalVerb verb;
  STRING first;   // the kind, a folder or a target
  STRING second;  // a reserve copy
};

// The hidden folder of the journal of folder (which ends with "/").
STRING JournalFolder(const STRING& folder);

// The records of a journal's text, up to the first damaged line; nullopt
// when the first line is not a journal's.
std::optional<std::vector<JournalRecord>> ParseJournalText(std::string_view text);

class JournalFile {
 public:
  explicit JournalFile(const STRING& folder);
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  ~JournalFile();

  // Makes the hidden folder, its reserve folder and the journal with the
  // header records, in one durable step; false when a journal exists.
  bool Create(const std::vector<JournalRecord>& header);
  // Opens the existing journal for appending.
  bool OpenForAppend();
  // Appends one record and flushes it to disk.
  bool Append(const JournalRecord& record);
  // The records of the journal, up to the first damaged line; nullopt when
  // there is no journal or its first lines are not a journal's.
  std::optional<std::vector<JournalRecord>> Read() const;
  bool Exists() const;
  // Removes the journal, then the hidden folder with what is left in it.
  bool Remove();

  const STRING& HiddenFolder() const { return hidden_; }
  STRING ReserveFolder() const { return hidden_ + "reserve/"; }
  STRING Path() const { return hidden_ + "journal"; }

 private:
  STRING hidden_;
  int fd_ = -1;
};
