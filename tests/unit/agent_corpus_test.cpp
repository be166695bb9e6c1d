// The reading of agent screens on screens that the real agent programs drew.
// Each recording in tests/corpus/agents is the exact output of one program
// from its start (NAME.out) with the moments a person labelled (NAME.json:
// the program, the terminal's size, and for each moment the byte offset, the
// state a person reads there and what the screen shows). The output is fed
// into a screen of that size up to each moment, and the reading must give
// the person's label. A miss prints the screen as the reading saw it.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "agents/state.h"
#include "screen/screen.h"
#include "test_support.h"
#include "util/json_read.h"

namespace ruk {
namespace {

namespace fs = std::filesystem;

const fs::path CORPUS = fs::path(RUK_SOURCE_DIR) / "tests" / "corpus" / "agents";

std::string_view state_name(AgentState s) {
    switch (s) {
        case AgentState::Idle: return "idle";
        case AgentState::Working: return "working";
        case AgentState::NeedsInput: return "needs_input";
    }
    return "?";
}

std::string shown(const Screen& screen) {
    std::ostringstream out;
    const auto cursor = screen.cursor();
    out << "title: \"" << screen.title() << "\"  cursor: row " << cursor.row << ", col " << cursor.col
        << (screen.cursor_hidden() ? " (hidden)" : "") << (screen.alternate_screen() ? "  alternate screen" : "")
        << "\n";
    const auto rows = screen.visible_rows_text();
    for (size_t r = 0; r < rows.size(); ++r) out << (r < 10 ? " " : "") << r << "|" << rows[r] << "\n";
    return out.str();
}

std::vector<fs::path> recordings() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(CORPUS, ec))
        if (entry.path().extension() == ".json") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AgentCorpus, EveryLabelledScreenReadsAsAPersonReadsIt) {
    const auto files = recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << CORPUS;
    std::map<std::string, std::pair<int, int>> tally;  // program: (right, all)
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        auto parsed = json::parse(test::read_file(path.string()));
        ASSERT_TRUE(parsed) << parsed.error().message;
        const json::Json& meta = *parsed;
        const std::string bytes = test::read_file(fs::path(path).replace_extension(".out").string());
        const std::string program = meta.at("program").get<std::string>();
        Screen screen(meta.at("rows").get<int>(), meta.at("cols").get<int>());
        size_t fed = 0;
        auto snapshots = meta.at("snapshots");
        std::stable_sort(snapshots.begin(), snapshots.end(), [](const json::Json& a, const json::Json& b) {
            return a.at("offset").get<size_t>() < b.at("offset").get<size_t>();
        });
        for (const auto& snap : snapshots) {
            const size_t offset = snap.at("offset").get<size_t>();
            ASSERT_LE(offset, bytes.size());
            screen.feed(std::string_view(bytes).substr(fed, offset - fed));
            (void)screen.take_replies();
            fed = offset;
            const std::string want = snap.at("state").get<std::string>();
            const std::string_view got = state_name(screen_state(screen));
            auto& [right, all] = tally[program];
            ++all;
            if (got == want) {
                ++right;
                continue;
            }
            ADD_FAILURE() << path.filename().string() << " at " << offset << ": read " << got << ", labelled " << want
                          << " (" << snap.value("what", "") << ")\n"
                          << shown(screen);
        }
    }
    for (const auto& [program, counts] : tally)
        std::printf("%-10s %d of %d screens read right\n", program.c_str(), counts.first, counts.second);
}

}  // namespace
}  // namespace ruk
