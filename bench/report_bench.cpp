// Growth of the in-memory report: the cost of appending detection entries.
#include "report/report.h"

#include <benchmark/benchmark.h>

static void BM_AppendFileEntries(benchmark::State &state) {
  const WCHAR *path = TEXT("C:\\Users\\Public/tools/demo.dll");
  for (auto _ : state) {
    YAML::Emitter emitter;
    emitter << YAML::BeginMap << YAML::Key << "ScanedMalwareFile" << YAML::Value
            << YAML::BeginSeq;
    for (int64_t i = 0; i < state.range(0); i++) {
      emitter << YAML::BeginMap << YAML::Key << "MalwareFileLocation"
              << YAML::Value << ToReportText(path) << YAML::EndMap;
    }
    emitter << YAML::EndSeq << YAML::EndMap;
    benchmark::DoNotOptimize(emitter.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendFileEntries)->Arg(100)->Arg(10000);
