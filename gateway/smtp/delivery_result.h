#pragma once
// Pieces of the DSN entries the delivery worker reports: the enhanced status
// code taken out of a reply text, and the remote host as a DSN names it.
#include <ctime>
#include <string>
#include <vector>

class CEnvelope;

// Splits a reply text into its enhanced status code and the diagnostic a DSN
// shows. "550 5.1.1 User unknown" gives "5.1.1" and "550 User unknown"; the
// code is class.subject.detail with parts of one to three digits
// ("550 5.7.26 ..." gives "5.7.26"). A multi-line reply is read from its last
// line, as a client acts on it: its code and status lead the diagnostic, and
// the texts of all its lines follow, joined by a blank, each without its own
// code and status ("250-2.1.5 first" "550 5.1.1 last" gives "5.1.1" and "550
// first last"). A reply without a status gets "2.0.0", "4.0.0" or "5.0.0"
// from its reply code, or no status when it does not start with a code from
// 200 to 599. A status whose class is not its reply code's takes the
// code's class, as RFC 3463 has them agree: "550 4.2.2 ..." is a refusal
// for good and gives "5.2.2". Bytes outside printable ASCII do not reach
// the diagnostic.
void SplitDiagnostic(const std::string& reply, std::string& status, std::string& diagnostic);

// The status a report line of that kind (kDsnFailed ...) shows: the one
// given when its class agrees with the action, else the general one of the
// kind ("5.0.0", "4.0.0", "2.0.0"). A failed action never shows a 2.x.x, and
// a 4.x.x only where the message expired (`expired`) after temporary
// replies, the last of which says why; else its 4.x.x takes the failure's
// class ("4.2.2" shows "5.2.2").
std::string StatusOfReport(int kind, const std::string& status, bool expired);

// A next hop's reply as a log line carries it: the lines of a multi-line
// reply joined by a blank, bytes outside printable ASCII replaced, and cut
// after 300 characters (marked by "...").
std::string ReplyForLog(const std::string& reply);

// The texts, each once in their first order, joined by "; ": the replies of
// recipients put off together, as one diagnostic.
std::string JoinDistinct(const std::vector<std::string>& texts);

// When the reported message arrived, as near as the queue knows: the time of
// its first delivery attempt or, when earlier or unknown, the time its data
// file (open as data_fd) was last written.
time_t ArrivalTime(const CEnvelope& envelope, int data_fd);

// An ENVID as a delivery report shows it: what its xtext stands for, decoded
// whole, so that "a+2B0D" (which stands for "a+0D") and "a+0D" never read
// alike. Reception takes only xtext that stands for printable ASCII; a value
// that does not (one queued before reception checked that) is shown whole as
// it came, never with a line break.
std::string DecodeXtext(const std::string& text);
// An ORCPT as a delivery report shows it: the address type as it stands,
// ";", and the address decoded as DecodeXtext decodes.
std::string DecodeOrcpt(const std::string& orcpt);

// The host part of a remote host text ("192.0.2.1:25" gives "192.0.2.1").
std::string DsnRemoteHost(const std::string& host);

// The header block of a message: everything up to and including the CR that
// ends its last header line; the whole text when it has no empty line.
// Returns true once the block is complete.
bool CutHeaderBlock(std::string& text);
