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

// The name of the envelope file of an id in a state.
inline std::string StateFileName(char state, const std::string& id) { return state + id; }
// The state an envelope file's name gives, esNone when the name is not a
// state's character and an id of `id_length` characters.
constexpr EnvelopeState StateOfFileName(std::string_view name, size_t id_length) {
  return name.size() == 1 + id_length && IsWorkingState(name[0]) ? static_cast<EnvelopeState>(name[0]) : esNone;
}
