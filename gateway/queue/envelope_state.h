#pragma once
// The queue states of an envelope. An envelope file's first line and the
// first character of its name hold the state's character, so the values are
// fixed; code names the states and asks the questions below, never counts
// characters.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

enum EnvelopeState : char {
  esNone = '-',
  esNew = '0',
  esToCheck = '1',
  esChecking = '2',
  esReadyToSplit = '3',
  esSpliting = '4',
  esToSend = '5',
  esSending = '6',
  esFinished = '9',
};

// The states a stored envelope file can be in, in the order of the stages.
inline constexpr std::array<EnvelopeState, 6> kWorkingStates = {esToCheck,  esChecking, esReadyToSplit,
                                                                esSpliting, esToSend,   esSending};

// Each stage's waiting state and the state its worker holds the envelope in
// (start-up recovery puts a held envelope back into its waiting state).
struct StageStates {
  EnvelopeState waiting;
  EnvelopeState held;
};
inline constexpr std::array<StageStates, 3> kStageStates = {
    {{esToCheck, esChecking}, {esReadyToSplit, esSpliting}, {esToSend, esSending}}};

// The state a claim takes an envelope into from a waiting state; esNone for
// any other state.
constexpr EnvelopeState ClaimedState(char waiting) {
  for (const StageStates& stage : kStageStates) {
    if (stage.waiting == waiting) return stage.held;
  }
  return esNone;
}
// The waiting state a held envelope goes back to; esNone for any other state.
constexpr EnvelopeState WaitingStateOf(char held) {
  for (const StageStates& stage : kStageStates) {
    if (stage.held == held) return stage.waiting;
  }
  return esNone;
}
constexpr bool IsWaitingState(char state) { return ClaimedState(state) != esNone; }
constexpr bool IsHeldState(char state) { return WaitingStateOf(state) != esNone; }
constexpr bool IsWorkingState(char state) { return IsWaitingState(state) || IsHeldState(state); }

// A claim takes an envelope from a waiting state into the held state that
// start-up recovery turns back into that waiting state.
constexpr bool IsClaim(char old_state, char new_state) {
  return IsWaitingState(old_state) && new_state == ClaimedState(old_state);
}

// Every change of state the queue makes, as (from, to): the named steps of
// CQueue, and every other path that gives a file a state's name or takes it
// away (a held envelope entering its state, a split's part, a set-aside
// from any working state, which ends the envelope there), pass this table;
// any other pair is refused. A change to the state an
// envelope already has changes nothing and is no pair of its own.
struct StateChange {
  EnvelopeState from;
  EnvelopeState to;
};
inline constexpr std::array<StateChange, 19> kStateChanges = {{
    // A first store: reception, the gateway's own messages (notices,
    // processed copies, DSNs) and a split's parts. A producer drops a
    // message it never stored, and reception one whose store failed after
    // it counted.
    {esNew, esToCheck},
    {esNew, esReadyToSplit},
    {esNew, esToSend},
    {esNew, esFinished},
    {esToCheck, esFinished},
    // A stage's manager claims an envelope for a worker; the worker hands
    // it back unchanged or with a later attempt time (so does recovery).
    {esToCheck, esChecking},
    {esChecking, esToCheck},
    {esReadyToSplit, esSpliting},
    {esSpliting, esReadyToSplit},
    {esToSend, esSending},
    {esSending, esToSend},
    // Checking switched off: straight on to the split.
    {esToCheck, esReadyToSplit},
    // Checked: on with the recipients left, or done.
    {esChecking, esReadyToSplit},
    {esChecking, esFinished},
    // One domain goes on as it is; a split source, also one a restart
    // left waiting, is done once its parts are stored.
    {esSpliting, esToSend},
    {esSpliting, esFinished},
    {esReadyToSplit, esFinished},
    // Delivered, failed for good, or dropped unsent; a waiting one whose
    // delivery reports are all queued.
    {esSending, esFinished},
    {esToSend, esFinished},
}};
constexpr bool IsAllowedChange(char from, char to) {
  for (const StateChange& change : kStateChanges) {
    if (change.from == from && change.to == to) return true;
  }
  return false;
}

// A state in the words of the log.
constexpr const char* StateName(char state) {
  switch (state) {
    case esNew:
      return "new";
    case esToCheck:
      return "to check";
    case esChecking:
      return "being checked";
    case esReadyToSplit:
      return "to split";
    case esSpliting:
      return "being split";
    case esToSend:
      return "to send";
    case esSending:
      return "being sent";
    case esFinished:
      return "finished";
    default:
      return "none";
  }
}

// The name of the envelope file of an id in a state.
inline std::string StateFileName(char state, const std::string& id) { return state + id; }
// The state an envelope file's name gives, esNone when the name is not a
// state's character and an id of `id_length` characters.
constexpr EnvelopeState StateOfFileName(std::string_view name, size_t id_length) {
  return name.size() == 1 + id_length && IsWorkingState(name[0]) ? static_cast<EnvelopeState>(name[0]) : esNone;
}
