// The wildcard matcher's costly cases: many stars against a long text, where
// every floating literal may be retried further left.
#include <benchmark/benchmark.h>

#include <string>

#include "template/wildcard.h"

namespace {

std::string Stars(int count, const std::string& literal) {
  std::string mask;
  for (int i = 0; i < count; ++i) mask += "*" + literal;
  return mask;
}

// A mask that fails only at its first character: every retry is in vain.
void BM_ManyStarsNoMatch(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(1)), 'a');
  const std::string mask = "b" + Stars(static_cast<int>(state.range(0)), "a");
  for (auto _ : state) benchmark::DoNotOptimize(vorn::wildcard_match(text, mask));
  state.SetComplexityN(state.range(0) * state.range(1));
}
BENCHMARK(BM_ManyStarsNoMatch)->ArgsProduct({{4, 16, 64}, {64, 1024}});

void BM_ManyStarsMatch(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(1)), 'a');
  const std::string mask = Stars(static_cast<int>(state.range(0)), "a");
  for (auto _ : state) benchmark::DoNotOptimize(vorn::wildcard_match(text, mask));
}
BENCHMARK(BM_ManyStarsMatch)->ArgsProduct({{4, 16, 64}, {64, 1024}});

// Longer literals between the stars.
void BM_ManyStarsLongLiterals(benchmark::State& state) {
  std::string text;
  while (text.size() < 2048) text += "abcabd";
  const std::string mask = "x" + Stars(static_cast<int>(state.range(0)), "abd");
  for (auto _ : state) benchmark::DoNotOptimize(vorn::wildcard_match(text, mask));
}
BENCHMARK(BM_ManyStarsLongLiterals)->Arg(4)->Arg(16)->Arg(64);

// What the gateway matches all day: a domain against a short mask list.
void BM_TypicalDomainMask(benchmark::State& state) {
  const std::string text = "mx1.mail.example.com";
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::wildcard_match(text, "*.example.com"));
    benchmark::DoNotOptimize(vorn::wildcard_match(text, "mx?.*.example.*"));
    benchmark::DoNotOptimize(vorn::wildcard_match(text, "*.example.org"));
  }
}
BENCHMARK(BM_TypicalDomainMask);

}  // namespace
