/*
 * Turns raw terminal key bytes into edits of one line, and returns the terminal text that shows
 * each change. feed() is the entry point: it passes each byte to key(). key() either collects an
 * escape sequence until its final letter or '~' and then hands it to escape_done(), or applies a
 * control key or printable byte. Both compare text and cursor before and after, and add a
 * whole-line redraw only when something moved. History is a bounded deque walked by recall(),
 * which keeps the unfinished line in draft_. complete() uses last_was_tab_, set by feed() after
 * each key, to list candidates on a repeated Tab.
 */
#include "host/wrenctl/line_editor.h"

#include <algorithm>

namespace wren::host {

namespace {

constexpr uint8_t kCtrlA = 0x01;
constexpr uint8_t kCtrlB = 0x02;
constexpr uint8_t kCtrlC = 0x03;
constexpr uint8_t kCtrlD = 0x04;
constexpr uint8_t kCtrlE = 0x05;
constexpr uint8_t kCtrlF = 0x06;
constexpr uint8_t kCtrlH = 0x08;
constexpr uint8_t kTab = 0x09;
constexpr uint8_t kLineFeed = 0x0A;
constexpr uint8_t kCtrlK = 0x0B;
constexpr uint8_t kCtrlL = 0x0C;
constexpr uint8_t kReturn = 0x0D;
constexpr uint8_t kCtrlN = 0x0E;
constexpr uint8_t kCtrlP = 0x10;
constexpr uint8_t kCtrlU = 0x15;
constexpr uint8_t kCtrlW = 0x17;
constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kDelete = 0x7F;
// An escape sequence longer than this is nothing we know: dropped.
constexpr size_t kEscapeMax = 8;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Shrinks the first word to the prefix it shares with each word in turn; e.g. {"reset", "reboot",
// "read"}: "reboot" cuts "reset" to "re" and "read" keeps it, giving "re". An empty list gives an
// empty string.
std::string common_start(const std::vector<std::string>& words) {
    if (words.empty()) {
        return {};
    }
    std::string start = words.front();
    for (const std::string& word : words) {
        size_t n = 0;
        while (n < start.size() && n < word.size() && start[n] == word[n]) {
            ++n;
        }
        start.resize(n);
    }
    return start;
}

}  // namespace

// Keeps only the newest kHistoryMax lines by dropping from the front. It then points recall_ one
// past the last entry, which stands for the line being written rather than any entry.
void LineEditor::set_history(std::vector<std::string> lines) {
    history_.assign(lines.begin(), lines.end());
    while (history_.size() > kHistoryMax) {
        history_.pop_front();
    }
    recall_ = history_.size();
}

// Clears every per-line field, including a half-read escape sequence and the Tab memory, so
// nothing from the previous line leaks into the next; the history itself is kept.
std::string LineEditor::begin() {
    text_.clear();
    cursor_ = 0;
    draft_.clear();
    recall_ = history_.size();
    in_escape_ = false;
    escape_.clear();
    last_was_tab_ = false;
    return prompt_;
}

// Goes to column 0, writes prompt and text, and erases what is left of an older, longer line (ESC
// [K). It then moves the cursor left by the bytes after it; e.g. text "abcd" with cursor 1 appends
// ESC [3D, and a cursor at the end adds nothing.
std::string LineEditor::redraw() const {
    std::string screen = "\r" + prompt_ + text_ + "\x1b[K";
    if (const size_t back = text_.size() - cursor_; back > 0) {
        screen += "\x1b[" + std::to_string(back) + "D";
    }
    return screen;
}

// Whether this byte was a Tab is stored only after key() has run, so complete() still sees the
// previous key's value in last_was_tab_ and can tell a second Tab in a row.
LineEditor::Outcome LineEditor::feed(uint8_t key_byte, std::string& screen) {
    const bool tab = key_byte == kTab && !in_escape_;
    const Outcome outcome = key(key_byte, screen);
    last_was_tab_ = tab;
    return outcome;
}

LineEditor::Outcome LineEditor::key(uint8_t key, std::string& screen) {
    // Inside an escape sequence each byte is only collected and none edits the text; the first '['
    // or 'O' after ESC is an introducer, not an end, although 'O' is a letter.
    if (in_escape_) {
        escape_ += static_cast<char>(key);
        // CSI (ESC [) and SS3 (ESC O) sequences end with a letter or '~'.
        const bool introducer = escape_.size() == 1 && (key == '[' || key == 'O');
        if (!introducer && ((key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z') || key == '~')) {
            in_escape_ = false;
            escape_done(screen);
        } else if (escape_.size() > kEscapeMax) {
            in_escape_ = false;
        }
        return Outcome::Editing;
    }
    // The state before the key lets the shared tail redraw only when the text or the cursor really
    // changed.
    const std::string before = text_;
    const size_t cursor_before = cursor_;
    switch (key) {
        // Both CR and LF end the line; submit() empties the editor, so the caller reads the
        // finished text from line().
        case kReturn:
        case kLineFeed:
            submit();
            screen += "\r\n";
            return Outcome::Line;
        case kCtrlC:
            text_.clear();
            cursor_ = 0;
            screen += "^C\r\n";
            return Outcome::Interrupt;
        // Ctrl-D ends the input only on an empty line; otherwise it deletes the byte under the
        // cursor, and at the end of a non-empty line it does nothing.
        case kCtrlD:
            if (text_.empty()) {
                screen += "\r\n";
                return Outcome::EndOfInput;
            }
            if (cursor_ < text_.size()) {
                text_.erase(cursor_, 1);
            }
            break;
        // escape_ is cleared so that escape_done() matches only the bytes after ESC, such as "[A".
        case kEscape:
            in_escape_ = true;
            escape_.clear();
            return Outcome::Editing;
        case kCtrlA:
            cursor_ = 0;
            break;
        case kCtrlE:
            cursor_ = text_.size();
            break;
        // Ctrl-B and Ctrl-F step one byte, held between 0 and the text length, so the unsigned
        // cursor never wraps.
        case kCtrlB:
            cursor_ -= cursor_ > 0 ? 1 : 0;
            break;
        case kCtrlF:
            cursor_ += cursor_ < text_.size() ? 1 : 0;
            break;
        case kDelete:
        case kCtrlH:
            erase_before(1);
            break;
        case kCtrlK:
            text_.erase(cursor_);
            break;
        case kCtrlU:
            erase_before(cursor_);
            break;
        // Goes back over blanks and then over the word before them; e.g. "set  foo  " with the
        // cursor at the end skips two blanks, then "foo", and erases both, leaving "set  ".
        case kCtrlW: {
            size_t start = cursor_;
            while (start > 0 && is_blank(text_[start - 1])) {
                --start;
            }
            while (start > 0 && !is_blank(text_[start - 1])) {
                --start;
            }
            erase_before(cursor_ - start);
            break;
        }
        // Ctrl-P and Ctrl-N walk the history like Up and Down; recall_ equal to history_.size() is
        // the draft, so Ctrl-N on the draft and Ctrl-P on the oldest entry do nothing.
        case kCtrlP:
            if (recall_ > 0) {
                recall(recall_ - 1);
            }
            break;
        case kCtrlN:
            if (recall_ < history_.size()) {
                recall(recall_ + 1);
            }
            break;
        // Clears the whole screen and homes the cursor before redrawing; it returns at once
        // because text and cursor are unchanged.
        case kCtrlL:
            screen += "\x1b[H\x1b[2J" + redraw();
            return Outcome::Editing;
        case kTab:
            complete(screen);
            break;
        default:
            // Printable ASCII and every byte from 0x80 up are inserted; other control bytes are
            // ignored.
            if (key >= 0x20 && key < 0x7F) {
                insert(static_cast<char>(key));
            } else if (key >= 0x80) {
                insert(static_cast<char>(key));  // UTF-8 passes through as bytes
            }
            break;
    }
    if (text_ != before || cursor_ != cursor_before) {
        screen += redraw();
    }
    return Outcome::Editing;
}

// Accepts both the CSI form ("[A") and the SS3 form ("OA") of the arrows; Home and End also arrive
// as "[1~"/"[7~" and "[4~"/"[8~", and "[3~" deletes under the cursor. An unknown sequence changes
// nothing and draws nothing.
void LineEditor::escape_done(std::string& screen) {
    const std::string before = text_;
    const size_t cursor_before = cursor_;
    const std::string& s = escape_;
    if (s == "[A" || s == "OA") {
        if (recall_ > 0) {
            recall(recall_ - 1);
        }
    } else if (s == "[B" || s == "OB") {
        if (recall_ < history_.size()) {
            recall(recall_ + 1);
        }
    } else if (s == "[C" || s == "OC") {
        cursor_ += cursor_ < text_.size() ? 1 : 0;
    } else if (s == "[D" || s == "OD") {
        cursor_ -= cursor_ > 0 ? 1 : 0;
    } else if (s == "[H" || s == "OH" || s == "[1~" || s == "[7~") {
        cursor_ = 0;
    } else if (s == "[F" || s == "OF" || s == "[4~" || s == "[8~") {
        cursor_ = text_.size();
    } else if (s == "[3~") {
        if (cursor_ < text_.size()) {
            text_.erase(cursor_, 1);
        }
    }
    if (text_ != before || cursor_ != cursor_before) {
        screen += redraw();
    }
}

// Bytes are refused once the text holds kLineMax of them, so typing, pasting or completion stops
// there without notice.
void LineEditor::insert(char c) {
    if (text_.size() >= kLineMax) {
        return;
    }
    text_.insert(cursor_, 1, c);
    ++cursor_;
}

// count is clamped to the cursor, so Backspace at column 0, or a count larger than what lies
// before the cursor, erases nothing past the start.
void LineEditor::erase_before(size_t count) {
    count = std::min(count, cursor_);
    text_.erase(cursor_ - count, count);
    cursor_ -= count;
}

// Saves the line being written into draft_ only when leaving the draft position, so its edits
// survive a walk through the history, and coming back restores it. The cursor goes to the end of
// the shown text. Edits to a recalled entry are not written back to history_.
void LineEditor::recall(size_t index) {
    if (recall_ == history_.size()) {
        draft_ = text_;
    }
    recall_ = index;
    text_ = recall_ == history_.size() ? draft_ : history_[recall_];
    cursor_ = text_.size();
}

// Takes the part typed as everything from the previous blank up to the cursor, and splits the text
// before that part into words for the completer. It keeps the candidates that start with the part,
// sorted and without duplicates. Without a completer Tab does nothing.
void LineEditor::complete(std::string& screen) {
    if (!completer_) {
        return;
    }
    size_t start = cursor_;
    while (start > 0 && !is_blank(text_[start - 1])) {
        --start;
    }
    const std::string typed = text_.substr(start, cursor_ - start);
    std::vector<std::string> before;
    split_command_line(text_.substr(0, start), before);
    std::vector<std::string> matches;
    for (std::string& word : completer_(before)) {
        if (word.compare(0, typed.size(), typed) == 0) {
            matches.push_back(std::move(word));
        }
    }
    std::sort(matches.begin(), matches.end());
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    if (matches.empty()) {
        screen += "\a";
        return;
    }
    // With one match, the rest of it is inserted, plus a blank unless a blank already follows the
    // cursor; e.g. typed "li" and match "lights" inserts "ghts ".
    if (matches.size() == 1) {
        std::string add = matches.front().substr(typed.size());
        if (cursor_ == text_.size() || !is_blank(text_[cursor_])) {
            add += ' ';
        }
        for (char c : add) {
            insert(c);
        }
        return;
    }
    // With several matches, their shared start is inserted when it is longer than what was typed.
    // Otherwise a first Tab only rings the bell, and a Tab straight after another prints every
    // match on its own row and then redraws the line.
    const std::string shared = common_start(matches);
    if (shared.size() > typed.size()) {
        for (char c : shared.substr(typed.size())) {
            insert(c);
        }
        return;
    }
    if (!last_was_tab_) {
        screen += "\a";
        return;
    }
    screen += "\r\n";
    for (size_t i = 0; i < matches.size(); ++i) {
        screen += matches[i] + (i + 1 < matches.size() ? "  " : "");
    }
    screen += "\r\n" + redraw();
}

// line() gets the exact text. History gets it only without trailing blanks, only when not empty
// and only when it differs from the newest entry, and the oldest entry goes past kHistoryMax.
// Text, cursor, recall position and draft are then reset.
void LineEditor::submit() {
    done_ = text_;
    // Kept without the blanks at its end (a completion leaves one).
    std::string kept = done_;
    while (!kept.empty() && is_blank(kept.back())) {
        kept.pop_back();
    }
    if (!kept.empty() && (history_.empty() || history_.back() != kept)) {
        history_.push_back(kept);
        if (history_.size() > kHistoryMax) {
            history_.pop_front();
        }
    }
    text_.clear();
    cursor_ = 0;
    recall_ = history_.size();
    draft_.clear();
}

// Reads the line once. Inside a quote, everything up to the matching quote is literal, except that
// within double quotes a backslash takes the next character. Outside quotes, blanks end a word and
// a backslash escapes one character. A quote starts a word even when empty, so '' gives an empty
// word; e.g. send 'a b' "x\"y" gives send, a b and x"y.
bool split_command_line(const std::string& line, std::vector<std::string>& words, std::string* error) {
    words.clear();
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                word += line[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            continue;
        }
        in_word = true;
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else {
            word += c;
        }
    }
    // An open quote fails the whole line; words may still hold the words that came before it.
    if (quote != 0) {
        if (error != nullptr) {
            *error = std::string("a quote (") + quote + ") is not closed";
        }
        return false;
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    return true;
}

}  // namespace wren::host
