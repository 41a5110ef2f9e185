// Dispatcher overhead: argument text in, reply text out, for a plain command on the headless
// shell (parse, dispatch, read the arguments, run the body, write and serialise the reply).
#include <benchmark/benchmark.h>

#include <string>

#include "commands/commands.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

using namespace sorvi;

void BM_DispatchGetAvailableTypingTools(benchmark::State& state) {
    shell::HeadlessShell app(shell::AppConfig{}, {});
    const std::string args_text = "{}";
    std::string reply_text;
    for (auto _ : state) {
        shell::Invoke invoke;
        invoke.command = "get_available_typing_tools";
        invoke.body = shell::Json::parse(args_text);
        invoke.resolver = shell::InvokeResolver([&](bool ok, shell::Json value) { reply_text = value.dump(); });
        commands::invoke_dispatcher(app, invoke);
        benchmark::DoNotOptimize(reply_text);
    }
    if (reply_text != R"(["auto"])") state.SkipWithError("unexpected reply");
}
BENCHMARK(BM_DispatchGetAvailableTypingTools)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
