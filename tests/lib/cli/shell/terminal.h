// A small VT100 screen for shell tests: feeds the bytes a shell writes and
// keeps what a user would see, the cursor and the reverse-video cells.
//
// It knows the sequences the shell uses: CR, LF, BEL, ESC [ n A/B/C/D/G,
// ESC [ r;c H, ESC [ 0/2/3 J, ESC [ 0 K, ESC [ 4 h / 4 l (insert mode) and
// ESC [ ... m (only 7 and 0 matter). Anything else is recorded in
// `unknown()`, so that a test notices output it cannot judge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace wren::test {

class Terminal {
public:
    // Bytes go one at a time through the private state machine, and state_ and params_ persist
    // between calls, so a sequence split across two feeds still completes.
    void feed(const std::string& bytes) {
        for (char c : bytes) {
            feed(c);
        }
    }

    // The text of screen row `index` up to its last written cell (cells
    // skipped over read as blanks).
    std::string row(size_t index) const {
        // Rows beyond any ever created read as empty instead of failing.
        if (index >= rows_.size()) {
            return "";
        }
        std::string text = rows_[index];
        // On a row of only unwritten cells find_last_not_of gives npos, and npos + 1 wraps to 0,
        // so the whole row is erased and the result is empty.
        text.erase(text.find_last_not_of(kUnwritten) + 1);
        // Cells skipped by cursor moves become blanks: "ab", then ESC [ 3 C, then "c" stores a, b,
        // three unwritten cells and c, which reads as "ab   c".
        std::replace(text.begin(), text.end(), kUnwritten, ' ');
        return text;
    }
    std::string current_row() const {
        return row(cursor_row_);
    }
    size_t rows() const {
        return rows_.size();
    }
    size_t cursor_row() const {
        return cursor_row_;
    }
    size_t cursor_column() const {
        return cursor_column_;
    }
    int bells() const {
        return bells_;
    }
    const std::vector<std::string>& unknown() const {
        return unknown_;
    }
    // The text of the reverse-video cells of a row.
    std::string reversed(size_t index) const {
        std::string text;
        if (index < reverse_.size()) {
            for (size_t i = 0; i < reverse_[index].size(); ++i) {
                if (reverse_[index][i]) {
                    text.push_back(rows_[index][i]);
                }
            }
        }
        return text;
    }
    // Column of the first reverse-video cell of a row, or npos.
    size_t reversed_column(size_t index) const {
        // Scans from column 0, so the leftmost flagged cell wins; an unknown row or a row with no
        // flags gives npos.
        if (index < reverse_.size()) {
            for (size_t i = 0; i < reverse_[index].size(); ++i) {
                if (reverse_[index][i]) {
                    return i;
                }
            }
        }
        return std::string::npos;
    }
    // Rows below the cursor's that hold anything.
    bool below_cursor_is_blank() const {
        // Starts one past the cursor's row, so a cursor below every row gives true; rows holding
        // only skipped cells count as blank because row() trims them.
        for (size_t r = cursor_row_ + 1; r < rows_.size(); ++r) {
            if (!row(r).empty()) {
                return false;
            }
        }
        return true;
    }

private:
    // Grows rows_ and reverse_ together so that every index valid in one is valid in the other;
    // new cells start unwritten and not reversed.
    void ensure_cell(size_t r, size_t c) {
        if (rows_.size() <= r) {
            rows_.resize(r + 1);
            reverse_.resize(r + 1);
        }
        if (rows_[r].size() <= c) {
            rows_[r].resize(c + 1, kUnwritten);
            reverse_[r].resize(c + 1, false);
        }
    }

    void put(char c) {
        // The cell under the cursor must exist before either the overwrite or the insert at that
        // position.
        ensure_cell(cursor_row_, cursor_column_);
        if (insert_) {
            // Insert mode shifts the rest of the row right by one; the row just grows, since this
            // screen has no width limit.
            rows_[cursor_row_].insert(cursor_column_, 1, c);
            reverse_[cursor_row_].insert(reverse_[cursor_row_].begin() + static_cast<long>(cursor_column_),
                                         reverse_on_);
        } else {
            rows_[cursor_row_][cursor_column_] = c;
            reverse_[cursor_row_][cursor_column_] = reverse_on_;
        }
        // There is no wrapping: the column keeps growing past any width.
        cursor_column_++;
    }

    void erase_line_from_cursor() {
        // Erased cells are cut off, not blanked, so row() then ends at the cursor; a cursor past
        // the row's end or on a row never created leaves nothing to do.
        if (cursor_row_ < rows_.size() && rows_[cursor_row_].size() > cursor_column_) {
            rows_[cursor_row_].resize(cursor_column_);
            reverse_[cursor_row_].resize(cursor_column_);
        }
    }

    // An absent parameter and an explicit 0 both give the fallback, so ESC [ 0 A moves up one row
    // like ESC [ A.
    size_t param(size_t i, size_t fallback) const {
        return i < params_.size() && params_[i] != 0 ? params_[i] : fallback;
    }

    void sequence(char final) {
        switch (final) {
            case 'A':
                // Clamped at row 0: moving up 5 from row 2 stops at 0 instead of wrapping the
                // unsigned row.
                cursor_row_ -= std::min(cursor_row_, param(0, 1));
                break;
            case 'B':
                // Down and right are unbounded; rows and cells appear only once something is
                // written there.
                cursor_row_ += param(0, 1);
                break;
            case 'C':
                cursor_column_ += param(0, 1);
                break;
            case 'D':
                cursor_column_ -= std::min(cursor_column_, param(0, 1));
                break;
            case 'G':
                // Columns are 1-based here: ESC [ G and ESC [ 1 G both reach column 0, ESC [ 10 G
                // reaches column 9.
                cursor_column_ = param(0, 1) - 1;
                break;
            case 'H':
                // ESC [ H homes to row 0, column 0; ESC [ 3 ; 5 H goes to row 2, column 4.
                cursor_row_ = param(0, 1) - 1;
                cursor_column_ = param(1, 1) - 1;
                break;
            case 'K':
                if (param(0, 0) == 0) {
                    erase_line_from_cursor();
                } else {
                    unknown_.push_back("K" + std::to_string(param(0, 0)));
                }
                break;
            case 'J':
                // Erases the rest of the cursor's row, then drops every row below it.
                if (param(0, 0) == 0) {
                    erase_line_from_cursor();
                    if (rows_.size() > cursor_row_ + 1) {
                        rows_.resize(cursor_row_ + 1);
                        reverse_.resize(cursor_row_ + 1);
                    }
                } else if (param(0, 0) == 2) {
                    // Clears every row but leaves the cursor where it was.
                    rows_.clear();
                    reverse_.clear();
                } else if (param(0, 0) != 3) {  // 3: scroll-back, which this screen has none of
                    unknown_.push_back("J" + std::to_string(param(0, 0)));
                }
                break;
            case 'h':
            case 'l':
                if (param(0, 0) == 4) {
                    insert_ = final == 'h';
                } else {
                    unknown_.push_back(std::string(1, final));
                }
                break;
            case 'm':
                // Parameters apply in order, so ESC [ 0 ; 7 m ends reversed and ESC [ 7 ; 0 m ends
                // normal; a bare ESC [ m arrives as one 0 and resets.
                for (size_t i = 0; i < std::max<size_t>(params_.size(), 1); ++i) {
                    const size_t p = i < params_.size() ? params_[i] : 0;
                    if (p == 7) {
                        reverse_on_ = true;
                    } else if (p == 0) {
                        reverse_on_ = false;
                    }
                }
                break;
            default:
                unknown_.push_back(std::string(1, final));
        }
    }

    void feed(char c) {
        switch (state_) {
            case State::Text:
                if (c == '\x1b') {
                    state_ = State::Escape;
                } else if (c == '\r') {
                    cursor_column_ = 0;
                } else if (c == '\n') {
                    // LF moves down without going back to column 0; the shell's CR LF pair does
                    // both.
                    cursor_row_++;
                } else if (c == '\a') {
                    bells_++;
                } else if (static_cast<unsigned char>(c) >= 0x20) {
                    put(c);
                } else {
                    // to_string of a char gives its number, so a tab is recorded as "control 9".
                    unknown_.push_back("control " + std::to_string(c));
                }
                return;
            case State::Escape:
                if (c == '[') {
                    // Parameters restart as a single 0 so the first digit accumulates into it and
                    // a sequence with no digits reads as all defaults.
                    params_.assign(1, 0);
                    state_ = State::Csi;
                } else {
                    unknown_.push_back(std::string("ESC ") + c);
                    state_ = State::Text;
                }
                return;
            case State::Csi:
                if (c >= '0' && c <= '9') {
                    params_.back() = params_.back() * 10 + static_cast<size_t>(c - '0');
                } else if (c == ';') {
                    // Each ';' opens a new parameter at 0, so ESC [ ; 5 H takes the default row 1
                    // and column 5, that is row 0, column 4.
                    params_.push_back(0);
                } else {
                    sequence(c);
                    state_ = State::Text;
                }
                return;
        }
    }

    // Marks never-written cells so row() can trim and blank them; a real NUL is a control byte and
    // never reaches put, so it cannot pass for text.
    static constexpr char kUnwritten = '\0';

    enum class State { Text, Escape, Csi } state_ = State::Text;
    // Parameters of the sequence being parsed; meaningful only in the Csi state and inside
    // sequence().
    std::vector<size_t> params_;
    std::vector<std::string> rows_;
    // Per-cell reverse flags, kept in the same shape as rows_.
    std::vector<std::vector<bool>> reverse_;
    size_t cursor_row_ = 0;
    size_t cursor_column_ = 0;
    bool insert_ = false;
    // Reverse state stamped on each cell as put writes it.
    bool reverse_on_ = false;
    int bells_ = 0;
    std::vector<std::string> unknown_;
};

}  // namespace wren::test
