// The console's line editor: a prompt, one line of text being edited, the
// lines entered before (history) and completion of the word at the cursor.
// No I/O: feed it the keys as the terminal sends them (raw mode) and write
// what it returns to the terminal; it tells when a line is done.
//
// Keys: printable characters insert; Left/Right, Home/End (also Ctrl-A,
// Ctrl-E, Ctrl-B, Ctrl-F) move; Backspace and Delete erase; Ctrl-K erases
// to the end, Ctrl-U to the start, Ctrl-W the word before the cursor;
// Up/Down (Ctrl-P, Ctrl-N) walk the history, keeping edits of the line being
// written; Tab completes the word at the cursor (one candidate: the word
// and a blank; several: their common start, and on a second Tab the list);
// Ctrl-L redraws; Enter ends the line; Ctrl-C abandons it; Ctrl-D on an
// empty line ends the input (elsewhere it deletes).
//
// The line is drawn on one terminal row: the editor redraws it whole
// (carriage return, prompt, text, erase to the end, cursor back) after
// every change, which suits command lines shorter than the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace wren::host {

class LineEditor {
public:
    enum class Outcome : uint8_t {
        Editing,     // the line goes on
        Line,        // Enter: line() holds it (also added to the history)
        Interrupt,   // Ctrl-C: the line was abandoned
        EndOfInput,  // Ctrl-D on an empty line
    };

    // The words that may stand where the cursor's word begins, given the
    // words before it on the line. The editor keeps those that start with
    // the part already typed.
    using Completer = std::function<std::vector<std::string>(const std::vector<std::string>& words_before)>;

    static constexpr size_t kHistoryMax = 500;
    static constexpr size_t kLineMax = 4096;

    explicit LineEditor(std::string prompt) : prompt_(std::move(prompt)) {}

    void set_completer(Completer completer) {
        completer_ = std::move(completer);
    }
    // The history, oldest first (at most kHistoryMax kept).
    void set_history(std::vector<std::string> lines);
    std::vector<std::string> history() const {
        return {history_.begin(), history_.end()};
    }

    // Starts a fresh line; returns the prompt to show.
    std::string begin();
    // One key byte. Appends what to show to `screen`.
    Outcome feed(uint8_t key, std::string& screen);
    // The line ended by Enter.
    const std::string& line() const {
        return done_;
    }
    // The text being edited and the cursor in it (tests).
    const std::string& text() const {
        return text_;
    }
    size_t cursor() const {
        return cursor_;
    }
    // The prompt and the line as it stands, for after something else wrote
    // on the terminal.
    std::string redraw() const;

private:
    Outcome key(uint8_t key, std::string& screen);
    void escape_done(std::string& screen);
    void insert(char c);
    void erase_before(size_t count);
    void recall(size_t index);
    void complete(std::string& screen);
    void submit();

    std::string prompt_;
    std::string text_;
    size_t cursor_ = 0;
    std::string done_;
    std::deque<std::string> history_;
    // Walking the history: the entry shown (history_.size() is the line
    // being written, kept in draft_).
    size_t recall_ = 0;
    std::string draft_;
    // An escape sequence being read (after ESC).
    std::string escape_;
    bool in_escape_ = false;
    bool last_was_tab_ = false;
    Completer completer_;
};

// The words of a command line: split at blanks, with '...' and "..." as
// one word each (quotes removed) and a backslash taking the next character
// as it is. False (and `error` says why) for an open quote.
bool split_command_line(const std::string& line, std::vector<std::string>& words, std::string* error = nullptr);

}  // namespace wren::host
