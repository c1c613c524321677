// A command's output of 4 MiB in short lines turned into Output messages: in CP949, decoded line by line
// ("cp949_lines/vantreska"), against the same text written in UTF-8, which needs no decoding, as its
// anchor ("cp949_lines/utf8"). Each reports MB/s of output bytes taken in.

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>

#include "command/output_lines.hpp"
#include "ratio_report.hpp"

namespace {

using agent::command::chunk_command_output;
using agent::command::flush_command_output;
using agent::command::OutputLineBuffer;

constexpr std::size_t OUTPUT_BYTES = 4u << 20;
constexpr std::size_t BLOCK = 4096;  // what one read of the command's pipe gives
constexpr std::string_view LINE = "디렉터리 C:\\작업\\결과 파일 12개\n";

std::string recode(std::string_view text, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  std::string out(text.size() * 2, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  (void)iconv(cd, &in, &in_left, &dst, &dst_left);
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
}

std::string output_of(std::string_view line) {
  std::string out;
  while (out.size() + line.size() <= OUTPUT_BYTES) out.append(line);
  return out;
}

void run_lines(benchmark::State& state, const std::string& output) {
  for (auto _ : state) {
    OutputLineBuffer buffer{proto::OutputStream::Stdout, 949};
    std::size_t frames = 0;
    for (std::size_t at = 0; at < output.size(); at += BLOCK) {
      frames += chunk_command_output(buffer, 1, std::string_view(output).substr(at, BLOCK)).size();
    }
    frames += flush_command_output(buffer, 1).size();
    benchmark::DoNotOptimize(frames);
  }
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(output.size()) * 1e-6 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_cp949(benchmark::State& state) {
  static const std::string output = output_of(recode(LINE, "CP949"));
  run_lines(state, output);
}

void BM_utf8(benchmark::State& state) {
  static const std::string output = output_of(LINE);
  run_lines(state, output);
}

BENCHMARK(BM_cp949)->Name("cp949_lines/vantreska")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_utf8)->Name("cp949_lines/utf8")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::run_with_ratios(argc, argv); }
