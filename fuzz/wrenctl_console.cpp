// wrenctl's console, fed what a user's terminal sends in raw mode: keys,
// escape sequences whole, cut or malformed, pastes of any length. Every
// line the editor ends is split into words as the console splits it, and
// the editor stays within its bounds: a line of at most kLineMax bytes, a
// cursor inside it, a history of at most kHistoryMax lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "host/wrenctl/line_editor.h"

namespace {

using wren::fuzz::broken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using wren::host::LineEditor;
    LineEditor editor("wren> ");
    editor.set_completer([](const std::vector<std::string>& before) {
        return before.empty() ? std::vector<std::string>{"info", "input", "keys", "lights", "shell", "wifi"}
                              : std::vector<std::string>{"scan", "status", "connect", "--json"};
    });
    editor.set_history({"info", "wifi scan"});
    std::string screen = editor.begin();
    for (size_t i = 0; i < size; ++i) {
        screen.clear();
        const LineEditor::Outcome outcome = editor.feed(data[i], screen);
        if (editor.text().size() > LineEditor::kLineMax || editor.cursor() > editor.text().size()) {
            broken("the line or its cursor out of bounds");
        }
        if (outcome == LineEditor::Outcome::Line) {
            std::vector<std::string> words;
            std::string error;
            (void)wren::host::split_command_line(editor.line(), words, &error);
            if (editor.history().size() > LineEditor::kHistoryMax) {
                broken("a history beyond its bound");
            }
        }
        if (outcome != LineEditor::Outcome::Editing) {
            screen = editor.begin();
        }
    }
    (void)editor.redraw();
    return 0;
}
