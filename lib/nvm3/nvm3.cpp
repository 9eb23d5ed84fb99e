// The object store (nvm3.h): a log of records over the pages of a flash
// area.
//
// Invariants a reader needs:
// - A page is Erased (all 0xFF), Free (erase-count part written, the rest
//   0xFF), Used (both header parts written: it is in the log) or Garbage
//   (anything else; erased before it is used again).
// - `order` lists the Used pages by sequence, oldest first. The newest is
//   the head: records are appended at `head_offset` unless it is sealed.
// - Per key, records lie in the log in the order they were written, and a
//   repack copies only a key's newest record; so the newest record of a key
//   is always the last valid one in log order, and a copy equals its
//   original.
// - The cache holds, sorted by key, the newest record of up to
//   `cache_entries` keys. Without `overflow` every object is in it; with it,
//   a key missing from the cache is looked up by scanning the log.
// - `page[p].live` is the size of the records that start in page p and are
//   the newest of a data or counter object: what a repack of p copies.
// - The free room (the head's rest and the free pages) never drops below
//   kReserve after an operation: a repack always has room for what it
//   copies, however the records fall across pages (see room_for).
//
// Every flash access goes through the driver; a failed program leaves the
// head sealed (the next record starts a fresh page), so nothing is ever
// programmed over cells a failed operation may have touched.
#include "lib/nvm3/nvm3.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint32_t kPage = Nvm3PageSize;
constexpr uint32_t kPageHeader = 24;
constexpr uint32_t kPageData = kPage - kPageHeader;
constexpr uint32_t kRecordHeader = 16;
constexpr uint32_t kMaxRecord = kRecordHeader + Nvm3MaxObjectSize;
constexpr uint32_t kMarkerRecord = kRecordHeader + 4;
constexpr uint16_t kNone = 0xFFFF;
constexpr uint32_t kPageMagic = 0x334D'564Eu;  // "NVM3"
constexpr size_t kWindow = sizeof(Nvm3Handle::window);

enum Kind : uint16_t {
    KindData = 0xD47A,
    KindCounter = 0xC047,
    KindDelete = 0xDE1E,
    KindReclaim = 0x4EC1,  // data: u32, every page of a lower sequence is dead
};

enum PageState : uint8_t {
    PageErased = 0,
    PageFree = 1,
    PageUsed = 2,
    PageGarbage = 3,
};

struct [[gnu::packed]] PageHeader {
    uint32_t magic;
    uint32_t erase_count;
    uint32_t crc_a;  // of the two words before it
    uint32_t sequence;
    uint16_t first;
    uint16_t reserved;  // 0
    uint32_t crc_b;     // of the 20 bytes before it
};
static_assert(sizeof(PageHeader) == kPageHeader);
constexpr uint32_t kHeaderA = 12;

struct [[gnu::packed]] RecordHeader {
    uint16_t kind;
    uint16_t length;
    uint32_t key;
    uint32_t data_crc;
    uint32_t header_crc;  // of the 12 bytes before it
};
static_assert(sizeof(RecordHeader) == kRecordHeader);

// --- CRC-32 (reflected 0xEDB88320), a nibble at a time ------------------------------------
constexpr std::array<uint32_t, 16> kCrcTable = [] {
    std::array<uint32_t, 16> table{};
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 4; ++bit) {
            c = (c >> 1) ^ (0xEDB8'8320u & (0u - (c & 1u)));
        }
        table[i] = c;
    }
    return table;
}();

// Chainable: start with 0.
uint32_t crc32(uint32_t crc, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        crc = (crc >> 4) ^ kCrcTable[crc & 0x0F];
        crc = (crc >> 4) ^ kCrcTable[crc & 0x0F];
    }
    return ~crc;
}

uint32_t padded(uint32_t length) {
    return (length + 3u) & ~3u;
}
uint32_t record_size(uint32_t length) {
    return kRecordHeader + padded(length);
}

bool all_erased(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

// What a repack may copy at once and still find room: the records that
// start in one page (up to a page and a largest record running on), a
// largest record that ran into it from the page before, and the markers of
// a round of repacks.
uint32_t reserve_of(uint32_t pages) {
    return kPageData + 2 * kMaxRecord + kMarkerRecord * (pages + 1);
}
// Live records a store keeps at most: after a round of repacks the free room
// must take a largest record and the reserve again, with one page of
// garbage left in the head and a round's markers.
uint32_t live_max_of(uint32_t pages) {
    const uint32_t usable = pages * kPageData;
    const uint32_t kept = kMaxRecord + reserve_of(pages) + kMarkerRecord * pages + kPageData;
    return usable > kept ? usable - kept : 0;
}

// A position in the log: an index into `order` and an offset in that page.
struct Pos {
    uint32_t index;
    uint32_t offset;
    bool operator<(const Pos& other) const {
        return index != other.index ? index < other.index : offset < other.offset;
    }
};

struct Record {
    RecordHeader header;
    Pos at;
    bool valid;  // both CRCs match
};

enum class Read : uint8_t { Ok, EndOfRun, Failed };

// Store::object's "data or counter".
constexpr uint32_t kAnyType = 0xFFFF'FFFFu;

// Where a scan last stopped reading, and whether before erased cells.
struct ScanStop {
    Pos pos{0, 0};
    bool clean = true;
    bool seen = false;
    uint32_t skipped = 0;  // stretches that were no record
};

// Locks the store for one operation.
class Lock {
public:
    Lock() {
        nvm3_lockBegin();
    }
    ~Lock() {
        nvm3_lockEnd();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

class Store {
public:
    explicit Store(Nvm3Handle* handle) : h_(handle) {}

    Nvm3Status open(const Nvm3Init& init);
    Nvm3Status lookup(uint32_t key, Nvm3CacheEntry* found, bool* present);
    // The newest record of `key` as an object of `type` (kAnyType: either):
    // Nvm3StatusKeyNotFound, or Nvm3StatusObjectIsNot... for the other kind.
    Nvm3Status object(uint32_t key, uint32_t type, Nvm3CacheEntry* found);
    Nvm3Status read(const Nvm3CacheEntry& entry, uint32_t from, void* out, uint32_t length);
    Nvm3Status same_data(const Nvm3CacheEntry& entry, const void* data, uint32_t length, bool* same);
    Nvm3Status put(uint16_t kind, uint32_t key, const void* data, uint16_t length);
    Nvm3Status erase_all();
    void statistics(Nvm3Statistics* out);

private:
    // --- flash ---
    uint32_t page_address(uint32_t page) const {
        return h_->init.address + page * kPage;
    }
    bool flash_read(uint32_t address, void* out, size_t length);
    bool flash_program(uint32_t address, const void* data, size_t length);
    bool flash_erase_page(uint32_t page);

    // --- log ---
    Nvm3Page& at(uint32_t index) {
        return h_->page[h_->order[index]];
    }
    bool next_in_run(uint32_t index) const {
        return index + 1 < h_->used &&
               h_->page[h_->order[index + 1]].sequence == h_->page[h_->order[index]].sequence + 1;
    }
    bool normalize(Pos& pos) const;
    bool skip_log(Pos& pos, uint32_t length) const;
    Read read_log(Pos& pos, void* out, uint32_t length);
    Read crc_of_log(Pos& pos, uint32_t length, uint32_t* crc);
    template <typename Visit>
    Nvm3Status scan(uint32_t from_index, Visit&& visit, ScanStop* stop = nullptr);
    Pos position_of(const Nvm3CacheEntry& entry) const;

    // --- cache ---
    int find(uint32_t key) const;
    void cache_set(uint32_t key, uint8_t type, uint16_t length, uint32_t page, uint32_t offset);
    void cache_remove(int at);

    // --- writing ---
    uint32_t free_room() const;
    uint32_t live_total() const;
    Nvm3Status open_page(uint16_t first);
    Nvm3Status emit(const void* data, uint32_t length, uint32_t* remaining);
    Nvm3Status append(const RecordHeader& header, const void* data, const Pos* copy_from, Pos* written);
    Nvm3Status room_for(uint32_t size);
    Nvm3Status owned_records(uint32_t* count);
    Nvm3Status reclaim_oldest();
    Nvm3Status account_pages();
    Nvm3Status prepare_page(uint32_t page);

    Nvm3Handle* h_;
};

// ---------------------------------------------------------------------------
// Flash
// ---------------------------------------------------------------------------

bool Store::flash_read(uint32_t address, void* out, size_t length) {
    auto* bytes = static_cast<uint8_t*>(out);
    while (length > 0) {
        const uint32_t block = address - address % kWindow;
        if (!h_->window_valid || h_->window_address != block) {
            h_->window_valid = false;
            if (!h_->init.driver->read(h_->init.driver->context, block, h_->window, kWindow)) {
                return false;
            }
            h_->window_address = block;
            h_->window_valid = true;
        }
        const uint32_t from = address - block;
        const size_t n = std::min<size_t>(length, kWindow - from);
        std::memcpy(bytes, h_->window + from, n);
        bytes += n;
        address += static_cast<uint32_t>(n);
        length -= n;
    }
    return true;
}

bool Store::flash_program(uint32_t address, const void* data, size_t length) {
    if (h_->window_valid && address < h_->window_address + kWindow && h_->window_address < address + length) {
        h_->window_valid = false;
    }
    return h_->init.driver->program(h_->init.driver->context, address, data, length);
}

bool Store::flash_erase_page(uint32_t page) {
    const uint32_t address = page_address(page);
    if (h_->window_valid && h_->window_address >= address && h_->window_address < address + kPage) {
        h_->window_valid = false;
    }
    return h_->init.driver->erase(h_->init.driver->context, address);
}

// ---------------------------------------------------------------------------
// Reading the log
// ---------------------------------------------------------------------------

// A position at a page's end moves to the start of the next page of its
// run; false when the run ends there.
bool Store::normalize(Pos& pos) const {
    if (pos.offset < kPage) {
        return true;
    }
    if (!next_in_run(pos.index)) {
        return false;
    }
    pos.index += 1;
    pos.offset = kPageHeader;
    return true;
}

// Moves `pos` on by `length` bytes of the log; false past the run's end.
bool Store::skip_log(Pos& pos, uint32_t length) const {
    while (length > 0) {
        if (!normalize(pos)) {
            return false;
        }
        const uint32_t n = std::min(length, kPage - pos.offset);
        pos.offset += n;
        length -= n;
    }
    return true;
}

Read Store::read_log(Pos& pos, void* out, uint32_t length) {
    auto* bytes = static_cast<uint8_t*>(out);
    while (length > 0) {
        if (!normalize(pos)) {
            return Read::EndOfRun;
        }
        const uint32_t n = std::min(length, kPage - pos.offset);
        if (!flash_read(page_address(h_->order[pos.index]) + pos.offset, bytes, n)) {
            return Read::Failed;
        }
        bytes += n;
        pos.offset += n;
        length -= n;
    }
    return Read::Ok;
}

Read Store::crc_of_log(Pos& pos, uint32_t length, uint32_t* crc) {
    uint32_t value = 0;
    uint8_t chunk[64];
    while (length > 0) {
        const uint32_t n = std::min<uint32_t>(length, sizeof chunk);
        const Read r = read_log(pos, chunk, n);
        if (r != Read::Ok) {
            return r;
        }
        value = crc32(value, chunk, n);
        length -= n;
    }
    *crc = value;
    return Read::Ok;
}

// Visits, in log order from the page `from_index` on, every record whose
// header is sound: visit(const Record&) returns false to stop. After a
// stretch that is not a record (a torn write, damage), reading resumes at
// the first record of the next page of the log. `stop` (optional) learns
// where reading last stopped and why, and counts the stretches skipped.
template <typename Visit>
Nvm3Status Store::scan(uint32_t from_index, Visit&& visit, ScanStop* stop) {
    const auto stopped = [stop](Pos pos, bool clean) {
        if (stop != nullptr) {
            stop->pos = pos;
            stop->clean = clean;
            stop->seen = true;
            stop->skipped += clean ? 0 : 1;
        }
    };
    uint32_t index = from_index;
    while (index < h_->used) {
        const uint16_t first = at(index).first;
        if (first == kNone) {
            ++index;
            continue;
        }
        Pos pos{index, first};
        for (;;) {
            Pos next = pos;
            if (!normalize(next)) {
                stopped(pos, /*clean=*/true);  // the run ends on a page boundary
                break;
            }
            pos = next;
            RecordHeader header;
            Pos cursor = pos;
            const Read r = read_log(cursor, &header, sizeof header);
            if (r == Read::Failed) {
                return Nvm3StatusFlashRead;
            }
            const bool blank = r == Read::Ok && all_erased(&header, sizeof header);
            const bool sound = r == Read::Ok && !blank &&
                               header.header_crc == crc32(0, &header, offsetof(RecordHeader, header_crc)) &&
                               header.length <= Nvm3MaxObjectSize &&
                               (header.kind == KindData || header.kind == KindCounter || header.kind == KindDelete ||
                                header.kind == KindReclaim);
            if (!sound) {
                // Erased cells end the records of a page; anything else is a
                // stretch that is no record.
                stopped(pos, blank);
                break;
            }
            uint32_t crc = 0;
            Pos end = cursor;
            const Read d = crc_of_log(end, header.length, &crc);
            if (d == Read::Failed) {
                return Nvm3StatusFlashRead;
            }
            if (d == Read::EndOfRun) {
                stopped(pos, /*clean=*/false);  // runs past the log: cut short
                break;
            }
            const Record record{header, pos, crc == header.data_crc};
            if (!visit(record)) {
                return Nvm3StatusOk;
            }
            // Padding never crosses a page: records start on 4-byte
            // boundaries, and so do pages' data.
            end.offset += padded(header.length) - header.length;
            pos = end;
        }
        index = pos.index + 1;
    }
    return Nvm3StatusOk;
}

Pos Store::position_of(const Nvm3CacheEntry& entry) const {
    for (uint32_t i = 0; i < h_->used; ++i) {
        if (h_->order[i] == entry.page) {
            return Pos{i, entry.offset};
        }
    }
    return Pos{h_->used, 0};
}

// ---------------------------------------------------------------------------
// Cache
// ---------------------------------------------------------------------------

int Store::find(uint32_t key) const {
    const Nvm3CacheEntry* begin = h_->init.cache;
    const Nvm3CacheEntry* end = begin + h_->cached;
    const Nvm3CacheEntry* it =
        std::lower_bound(begin, end, key, [](const Nvm3CacheEntry& e, uint32_t k) { return e.key < k; });
    return it != end && it->key == key ? static_cast<int>(it - begin) : -1;
}

void Store::cache_set(uint32_t key, uint8_t type, uint16_t length, uint32_t page, uint32_t offset) {
    Nvm3CacheEntry* cache = h_->init.cache;
    int at = find(key);
    if (at < 0) {
        if (h_->cached >= h_->init.cache_entries) {
            h_->overflow = true;
            return;
        }
        Nvm3CacheEntry* end = cache + h_->cached;
        Nvm3CacheEntry* it =
            std::lower_bound(cache, end, key, [](const Nvm3CacheEntry& e, uint32_t k) { return e.key < k; });
        std::memmove(it + 1, it, static_cast<size_t>(end - it) * sizeof *it);
        ++h_->cached;
        at = static_cast<int>(it - cache);
    }
    Nvm3CacheEntry& entry = cache[at];
    entry.key = key;
    entry.type = type;
    entry.length = length;
    entry.page = static_cast<uint8_t>(page);
    entry.offset = static_cast<uint16_t>(offset);
    entry.reserved = 0;
}

void Store::cache_remove(int at) {
    Nvm3CacheEntry* cache = h_->init.cache;
    std::memmove(cache + at, cache + at + 1, (h_->cached - static_cast<uint32_t>(at) - 1) * sizeof *cache);
    --h_->cached;
}

// The newest record of `key`: from the cache, or by a scan when the cache
// does not hold every object.
Nvm3Status Store::lookup(uint32_t key, Nvm3CacheEntry* found, bool* present) {
    const int at = find(key);
    if (at >= 0) {
        *found = h_->init.cache[at];
        *present = true;
        return Nvm3StatusOk;
    }
    *present = false;
    if (!h_->overflow) {
        return Nvm3StatusOk;
    }
    const Nvm3Status status = scan(0, [&](const Record& record) {
        if (record.valid && record.header.key == key && record.header.kind != KindReclaim) {
            *present = record.header.kind != KindDelete;
            found->key = key;
            found->type = record.header.kind == KindCounter ? Nvm3ObjectTypeCounter : Nvm3ObjectTypeData;
            found->length = record.header.length;
            found->page = h_->order[record.at.index];
            found->offset = static_cast<uint16_t>(record.at.offset);
        }
        return true;
    });
    return status;
}

Nvm3Status Store::object(uint32_t key, uint32_t type, Nvm3CacheEntry* found) {
    bool present = false;
    const Nvm3Status status = lookup(key, found, &present);
    if (status != Nvm3StatusOk) {
        return status;
    }
    if (!present) {
        return Nvm3StatusKeyNotFound;
    }
    if (type != kAnyType && found->type != type) {
        return type == Nvm3ObjectTypeData ? Nvm3StatusObjectIsNotData : Nvm3StatusObjectIsNotCounter;
    }
    return Nvm3StatusOk;
}

Nvm3Status Store::read(const Nvm3CacheEntry& entry, uint32_t from, void* out, uint32_t length) {
    Pos pos = position_of(entry);
    if (!skip_log(pos, kRecordHeader + from)) {
        return Nvm3StatusFlashRead;
    }
    const Read r = read_log(pos, out, length);
    return r == Read::Ok ? Nvm3StatusOk : Nvm3StatusFlashRead;
}

Nvm3Status Store::same_data(const Nvm3CacheEntry& entry, const void* data, uint32_t length, bool* same) {
    *same = false;
    if (entry.length != length) {
        return Nvm3StatusOk;
    }
    Pos pos = position_of(entry);
    if (!skip_log(pos, kRecordHeader)) {
        return Nvm3StatusFlashRead;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint8_t chunk[64];
    uint32_t done = 0;
    while (done < length) {
        const uint32_t n = std::min<uint32_t>(length - done, sizeof chunk);
        if (read_log(pos, chunk, n) != Read::Ok) {
            return Nvm3StatusFlashRead;
        }
        if (std::memcmp(chunk, bytes + done, n) != 0) {
            return Nvm3StatusOk;
        }
        done += n;
    }
    *same = true;
    return Nvm3StatusOk;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

uint32_t Store::free_room() const {
    uint32_t room = 0;
    if (h_->used > 0 && !h_->head_sealed) {
        room += kPage - h_->head_offset;
    }
    for (uint32_t p = 0; p < h_->pages; ++p) {
        if (h_->page[p].state == PageErased || h_->page[p].state == PageFree) {
            room += kPageData;
        }
    }
    return room;
}

uint32_t Store::live_total() const {
    uint32_t total = 0;
    for (uint32_t i = 0; i < h_->used; ++i) {
        total += h_->page[h_->order[i]].live;
    }
    return total;
}

// Erases a Garbage page and writes its erase-count part: Free.
Nvm3Status Store::prepare_page(uint32_t page) {
    Nvm3Page& p = h_->page[page];
    uint32_t estimate = 0;
    for (uint32_t q = 0; q < h_->pages; ++q) {
        if (h_->page[q].erase_count != 0xFFFF'FFFFu) {
            estimate = std::max(estimate, h_->page[q].erase_count);
        }
    }
    // A Garbage page whose erase count could not be read gets the highest
    // known: no page looks less worn than it may be.
    const uint32_t count = (p.erase_count == 0xFFFF'FFFFu ? estimate : p.erase_count) + 1;
    p.erase_count = count;
    if (!flash_erase_page(page)) {
        p.state = PageGarbage;
        return Nvm3StatusFlashErase;
    }
    p.state = PageErased;
    p.first = kNone;
    p.live = 0;
    PageHeader header;
    std::memset(&header, 0xFF, sizeof header);
    header.magic = kPageMagic;
    header.erase_count = count;
    header.crc_a = crc32(0, &header, 8);
    if (!flash_program(page_address(page), &header, kHeaderA)) {
        p.state = PageGarbage;
        return Nvm3StatusFlashWrite;
    }
    p.state = PageFree;
    return Nvm3StatusOk;
}

// Puts a free page at the end of the log; `first` is where the first
// record that starts in it will be.
Nvm3Status Store::open_page(uint16_t first) {
    int chosen = -1;
    for (uint32_t p = 0; p < h_->pages; ++p) {
        const Nvm3Page& page = h_->page[p];
        if ((page.state == PageFree || page.state == PageErased) &&
            (chosen < 0 || page.erase_count < h_->page[chosen].erase_count)) {
            chosen = static_cast<int>(p);
        }
    }
    if (chosen < 0) {
        return Nvm3StatusStorageFull;
    }
    Nvm3Page& page = h_->page[chosen];
    // After a sealed head the log does not run on: a record cut short at
    // its end must not be read on into the new page. A gap in the sequence
    // starts a new run.
    if (h_->used > 0 && h_->head_sealed) {
        ++h_->next_sequence;
    }
    PageHeader header;
    std::memset(&header, 0xFF, sizeof header);
    header.magic = kPageMagic;
    header.erase_count = page.erase_count;
    header.crc_a = crc32(0, &header, 8);
    header.sequence = h_->next_sequence;
    header.first = first;
    header.reserved = 0;
    header.crc_b = crc32(0, &header, offsetof(PageHeader, crc_b));
    const uint32_t address = page_address(static_cast<uint32_t>(chosen));
    // An erased page gets both parts at once; a free one the second.
    const bool ok = page.state == PageErased
                        ? flash_program(address, &header, sizeof header)
                        : flash_program(address + kHeaderA, reinterpret_cast<const uint8_t*>(&header) + kHeaderA,
                                        sizeof header - kHeaderA);
    if (!ok) {
        page.state = PageGarbage;
        return Nvm3StatusFlashWrite;
    }
    page.state = PageUsed;
    page.sequence = h_->next_sequence++;
    page.first = first;
    page.live = 0;
    h_->order[h_->used++] = static_cast<uint8_t>(chosen);
    h_->head_offset = static_cast<uint16_t>(kPageHeader);
    h_->head_sealed = false;
    return Nvm3StatusOk;
}

// Programs `length` bytes at the head, opening pages as it goes;
// `remaining` counts down the bytes of the record still to place, padding
// included (a page opened part-way learns where the next record starts).
Nvm3Status Store::emit(const void* data, uint32_t length, uint32_t* remaining) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        if (h_->head_offset >= kPage) {
            const uint16_t first = *remaining < kPageData ? static_cast<uint16_t>(kPageHeader + *remaining) : kNone;
            if (const Nvm3Status status = open_page(first); status != Nvm3StatusOk) {
                return status;
            }
        }
        const uint32_t n = std::min(length, kPage - h_->head_offset);
        const uint32_t address = page_address(h_->order[h_->used - 1]) + h_->head_offset;
        if (!flash_program(address, bytes, n)) {
            h_->head_sealed = true;
            return Nvm3StatusFlashWrite;
        }
        bytes += n;
        length -= n;
        *remaining -= n;
        h_->head_offset = static_cast<uint16_t>(h_->head_offset + n);
    }
    return Nvm3StatusOk;
}

// Appends one record: its header, then its data from memory (`data`) or
// from the log (`copy_from`, the data of an older record). `written`
// receives where it starts.
Nvm3Status Store::append(const RecordHeader& header, const void* data, const Pos* copy_from, Pos* written) {
    if (h_->used == 0 || h_->head_sealed || h_->head_offset >= kPage) {
        if (const Nvm3Status status = open_page(static_cast<uint16_t>(kPageHeader)); status != Nvm3StatusOk) {
            return status;
        }
    }
    *written = Pos{h_->used - 1, h_->head_offset};
    uint32_t remaining = record_size(header.length);
    Nvm3Status status = emit(&header, sizeof header, &remaining);
    if (status != Nvm3StatusOk) {
        return status;
    }
    if (copy_from == nullptr) {
        status = emit(data, header.length, &remaining);
    } else {
        Pos from = *copy_from;
        uint32_t left = header.length;
        while (status == Nvm3StatusOk && left > 0) {
            const uint32_t n = std::min<uint32_t>(left, sizeof h_->copy);
            if (read_log(from, h_->copy, n) != Read::Ok) {
                h_->head_sealed = true;
                return Nvm3StatusFlashRead;
            }
            status = emit(h_->copy, n, &remaining);
            left -= n;
        }
    }
    if (status != Nvm3StatusOk) {
        return status;
    }
    // Padding is left erased; it never crosses a page.
    h_->head_offset = static_cast<uint16_t>(h_->head_offset + remaining);
    return Nvm3StatusOk;
}

// Lists the records that start in the oldest page in `pending` (key,
// offset) and marks those that are not the newest of their key, or not
// data or counters, as superseded.
Nvm3Status Store::owned_records(uint32_t* count) {
    uint32_t n = 0;
    bool uncached = false;
    Nvm3Status status = scan(0, [&](const Record& record) {
        if (record.at.index != 0) {
            return false;
        }
        if (n >= std::size(h_->pending)) {
            return false;  // cannot happen: a record takes at least 16 bytes
        }
        Nvm3Pending& entry = h_->pending[n++];
        entry.key = record.header.key;
        entry.page = 0;
        entry.offset = static_cast<uint16_t>(record.at.offset);
        entry.superseded = 1;
        const bool object = record.header.kind == KindData || record.header.kind == KindCounter;
        if (!record.valid || !object) {
            return true;
        }
        const int cached = find(record.header.key);
        if (cached >= 0) {
            const Nvm3CacheEntry& e = h_->init.cache[cached];
            entry.superseded = e.page == h_->order[0] && e.offset == record.at.offset ? 0 : 1;
        } else if (h_->overflow) {
            entry.superseded = 2;  // to be decided by the log after it
            uncached = true;
        }
        return true;
    });
    if (status == Nvm3StatusOk && uncached) {
        // Newer records of the same key, anywhere after the one at hand.
        status = scan(0, [&](const Record& record) {
            if (!record.valid || record.header.kind == KindReclaim) {
                return true;
            }
            for (uint32_t i = 0; i < n; ++i) {
                Nvm3Pending& entry = h_->pending[i];
                if (entry.superseded == 2 && entry.key == record.header.key && Pos{0, entry.offset} < record.at) {
                    entry.superseded = 1;
                }
            }
            return true;
        });
        for (uint32_t i = 0; i < n; ++i) {
            if (h_->pending[i].superseded == 2) {
                h_->pending[i].superseded = 0;
            }
        }
    }
    *count = n;
    return status;
}

// Repacks the oldest page: copies what of it is still the newest, marks it
// dead, erases it.
Nvm3Status Store::reclaim_oldest() {
    if (h_->used < 2) {
        return Nvm3StatusStorageFull;
    }
    const uint32_t oldest = h_->order[0];
    uint32_t count = 0;
    Nvm3Status status = owned_records(&count);
    if (status != Nvm3StatusOk) {
        return status;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Nvm3Pending entry = h_->pending[i];
        if (entry.superseded != 0) {
            continue;
        }
        RecordHeader header;
        Pos from{0, entry.offset};
        if (read_log(from, &header, sizeof header) != Read::Ok) {
            return Nvm3StatusFlashRead;
        }
        Pos written{};
        status = append(header, nullptr, &from, &written);
        if (status != Nvm3StatusOk) {
            return status;
        }
        const uint32_t size = record_size(header.length);
        h_->page[h_->order[written.index]].live += size;
        if (const int cached = find(header.key); cached >= 0) {
            h_->init.cache[cached].page = h_->order[written.index];
            h_->init.cache[cached].offset = static_cast<uint16_t>(written.offset);
        }
    }
    // Every page up to the oldest is dead from here on, whatever its erase
    // leaves of it.
    const uint32_t dead_below = h_->page[oldest].sequence + 1;
    RecordHeader marker{KindReclaim, 4, 0, crc32(0, &dead_below, 4), 0};
    marker.header_crc = crc32(0, &marker, offsetof(RecordHeader, header_crc));
    Pos written{};
    status = append(marker, &dead_below, nullptr, &written);
    if (status != Nvm3StatusOk) {
        return status;
    }
    std::memmove(h_->order, h_->order + 1, h_->used - 1);
    --h_->used;
    h_->page[oldest].state = PageGarbage;
    h_->page[oldest].live = 0;
    ++h_->repacks;
    return prepare_page(oldest);
}

// Makes room for a record of `size` bytes, keeping the reserve.
Nvm3Status Store::room_for(uint32_t size) {
    for (uint32_t p = 0; p < h_->pages; ++p) {
        if (h_->page[p].state == PageGarbage) {
            if (const Nvm3Status status = prepare_page(p); status != Nvm3StatusOk) {
                return status;
            }
        }
    }
    const uint32_t need = size + reserve_of(h_->pages);
    // A round of repacks gathers every page's garbage; more cannot help.
    for (uint32_t round = 0; free_room() < need; ++round) {
        if (round > h_->pages) {
            return Nvm3StatusStorageFull;
        }
        if (const Nvm3Status status = reclaim_oldest(); status != Nvm3StatusOk) {
            return status;
        }
    }
    return Nvm3StatusOk;
}

// Writes one record of `kind` for `key` (data, counter or deletion).
Nvm3Status Store::put(uint16_t kind, uint32_t key, const void* data, uint16_t length) {
    Nvm3CacheEntry old{};
    bool present = false;
    Nvm3Status status = lookup(key, &old, &present);
    if (status != Nvm3StatusOk) {
        return status;
    }
    const uint32_t size = record_size(length);
    const uint32_t old_size = present ? record_size(old.length) : 0;
    if (kind != KindDelete && live_total() - old_size + size > live_max_of(h_->pages)) {
        return Nvm3StatusStorageFull;
    }
    status = room_for(size);
    if (status != Nvm3StatusOk) {
        return status;
    }
    // A repack may have moved the old record.
    status = lookup(key, &old, &present);
    if (status != Nvm3StatusOk) {
        return status;
    }
    RecordHeader header{kind, length, key, crc32(0, data, length), 0};
    header.header_crc = crc32(0, &header, offsetof(RecordHeader, header_crc));
    Pos written{};
    status = append(header, data, nullptr, &written);
    if (status != Nvm3StatusOk) {
        return status;
    }
    if (present) {
        h_->page[old.page].live -= old_size;
    }
    if (kind == KindDelete) {
        if (const int cached = find(key); cached >= 0) {
            cache_remove(cached);
        }
        return Nvm3StatusOk;
    }
    const uint32_t page = h_->order[written.index];
    h_->page[page].live += size;
    cache_set(key, kind == KindCounter ? Nvm3ObjectTypeCounter : Nvm3ObjectTypeData, length, page, written.offset);
    return Nvm3StatusOk;
}

Nvm3Status Store::erase_all() {
    if (h_->used == 0) {
        return Nvm3StatusOk;
    }
    // A fresh page whose first record kills every page before it: from the
    // moment that record is whole, the store is empty, whatever the erases
    // below get done.
    Nvm3Status status = room_for(0);
    if (status != Nvm3StatusOk) {
        return status;
    }
    status = open_page(static_cast<uint16_t>(kPageHeader));
    if (status != Nvm3StatusOk) {
        return status;
    }
    const uint32_t dead_below = at(h_->used - 1).sequence;
    RecordHeader marker{KindReclaim, 4, 0, crc32(0, &dead_below, 4), 0};
    marker.header_crc = crc32(0, &marker, offsetof(RecordHeader, header_crc));
    Pos written{};
    status = append(marker, &dead_below, nullptr, &written);
    if (status != Nvm3StatusOk) {
        return status;
    }
    const uint8_t head = h_->order[h_->used - 1];
    for (uint32_t i = 0; i + 1 < h_->used; ++i) {
        h_->page[h_->order[i]].state = PageGarbage;
        h_->page[h_->order[i]].live = 0;
    }
    h_->order[0] = head;
    h_->used = 1;
    h_->cached = 0;
    h_->overflow = false;
    for (uint32_t p = 0; p < h_->pages; ++p) {
        if (h_->page[p].state == PageGarbage) {
            if (const Nvm3Status erased = prepare_page(p); erased != Nvm3StatusOk) {
                return erased;
            }
        }
    }
    return Nvm3StatusOk;
}

// Recomputes every page's live bytes (after an open that found more
// objects than the cache holds).
Nvm3Status Store::account_pages() {
    // Page by page, oldest first: each is "the oldest" for owned_records
    // when the log is seen from it on.
    const uint32_t used = h_->used;
    uint8_t order[Nvm3MaxPages];
    std::memcpy(order, h_->order, used);
    for (uint32_t i = 0; i < used; ++i) {
        // View the log from page i on.
        std::memcpy(h_->order, order + i, used - i);
        h_->used = used - i;
        uint32_t count = 0;
        const Nvm3Status status = owned_records(&count);
        uint32_t live = 0;
        for (uint32_t k = 0; k < count; ++k) {
            if (h_->pending[k].superseded == 0) {
                RecordHeader header;
                Pos from{0, h_->pending[k].offset};
                if (read_log(from, &header, sizeof header) != Read::Ok) {
                    std::memcpy(h_->order, order, used);
                    h_->used = used;
                    return Nvm3StatusFlashRead;
                }
                live += record_size(header.length);
            }
        }
        h_->page[order[i]].live = live;
        if (status != Nvm3StatusOk) {
            std::memcpy(h_->order, order, used);
            h_->used = used;
            return status;
        }
    }
    std::memcpy(h_->order, order, used);
    h_->used = used;
    return Nvm3StatusOk;
}

// ---------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------

Nvm3Status Store::open(const Nvm3Init& init) {
    h_->init = init;
    h_->pages = init.size / kPage;
    h_->used = 0;
    h_->cached = 0;
    h_->overflow = false;
    h_->repacks = 0;
    h_->pages_repaired = 0;
    h_->records_dropped = 0;
    h_->window_valid = false;
    h_->head_offset = static_cast<uint16_t>(kPage);
    h_->head_sealed = false;
    h_->next_sequence = 1;

    // 1. Every page's header says what the page is.
    uint32_t highest_sequence = 0;
    for (uint32_t p = 0; p < h_->pages; ++p) {
        Nvm3Page& page = h_->page[p];
        page = Nvm3Page{};
        page.first = kNone;
        page.erase_count = 0xFFFF'FFFFu;
        PageHeader header;
        if (!flash_read(page_address(p), &header, sizeof header)) {
            return Nvm3StatusFlashRead;
        }
        const bool a_blank = all_erased(&header, kHeaderA);
        const bool b_blank = all_erased(reinterpret_cast<const uint8_t*>(&header) + kHeaderA, kPageHeader - kHeaderA);
        const bool a_valid = header.magic == kPageMagic && header.crc_a == crc32(0, &header, 8);
        const bool b_valid =
            a_valid && header.reserved == 0 && header.crc_b == crc32(0, &header, offsetof(PageHeader, crc_b)) &&
            (header.first == kNone || (header.first >= kPageHeader && header.first < kPage && header.first % 4 == 0));
        if (a_valid) {
            page.erase_count = header.erase_count;
        }
        if (a_blank && b_blank) {
            page.state = PageErased;
        } else if (a_valid && b_blank) {
            page.state = PageFree;
        } else if (b_valid) {
            page.state = PageUsed;
            page.sequence = header.sequence;
            page.first = header.first;
            highest_sequence = std::max(highest_sequence, header.sequence);
        } else {
            page.state = PageGarbage;
        }
    }

    // 2. The log: Used pages by sequence; a repeated sequence is damage.
    for (uint32_t p = 0; p < h_->pages; ++p) {
        if (h_->page[p].state == PageUsed) {
            h_->order[h_->used++] = static_cast<uint8_t>(p);
        }
    }
    std::sort(h_->order, h_->order + h_->used,
              [this](uint8_t a, uint8_t b) { return h_->page[a].sequence < h_->page[b].sequence; });
    const auto drop_pages = [this](auto&& dead) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < h_->used; ++i) {
            if (dead(i)) {
                h_->page[h_->order[i]].state = PageGarbage;
            } else {
                h_->order[kept++] = h_->order[i];
            }
        }
        h_->used = kept;
    };
    drop_pages([this](uint32_t i) { return i > 0 && at(i).sequence == at(i - 1).sequence; });

    // 3. Markers: pages below the highest one are dead, whatever they hold.
    uint32_t dead_below = 0;
    Nvm3Status status = scan(0, [&](const Record& record) {
        if (record.valid && record.header.kind == KindReclaim && record.header.length == 4) {
            uint32_t value = 0;
            Pos data = record.at;
            if (skip_log(data, kRecordHeader) && read_log(data, &value, 4) == Read::Ok) {
                dead_below = std::max(dead_below, value);
            }
        }
        return true;
    });
    if (status != Nvm3StatusOk) {
        return status;
    }
    drop_pages([this, dead_below](uint32_t i) { return at(i).sequence < dead_below; });

    // 4. The objects, and where the log ends.
    ScanStop stop;
    status = scan(
        0,
        [&](const Record& record) {
            if (!record.valid) {
                ++h_->records_dropped;
                return true;
            }
            const RecordHeader& header = record.header;
            if (header.kind == KindReclaim) {
                return true;
            }
            const int cached = find(header.key);
            if (cached >= 0) {
                const Nvm3CacheEntry& old = h_->init.cache[cached];
                h_->page[old.page].live -= record_size(old.length);
            }
            if (header.kind == KindDelete) {
                if (cached >= 0) {
                    cache_remove(cached);
                }
                return true;
            }
            const uint32_t page = h_->order[record.at.index];
            const uint32_t before = h_->cached;
            cache_set(header.key, header.kind == KindCounter ? Nvm3ObjectTypeCounter : Nvm3ObjectTypeData,
                      header.length, page, record.at.offset);
            if (cached >= 0 || h_->cached > before) {
                h_->page[page].live += record_size(header.length);
            }
            return true;
        },
        &stop);
    if (status != Nvm3StatusOk) {
        return status;
    }
    // The newest page takes records where reading stopped, if that is in
    // it and before erased cells; otherwise the next record starts a page.
    if (h_->used > 0) {
        const bool in_head = stop.seen && stop.pos.index == h_->used - 1;
        h_->head_offset = static_cast<uint16_t>(in_head ? stop.pos.offset : kPage);
        h_->head_sealed = !in_head || !stop.clean;
        h_->records_dropped += stop.skipped;
    }
    if (h_->overflow) {
        status = account_pages();
        if (status != Nvm3StatusOk) {
            return status;
        }
    }

    // 5. The head takes records only before erased cells.
    if (h_->used > 0 && !h_->head_sealed && h_->head_offset < kPage) {
        const uint32_t address = page_address(h_->order[h_->used - 1]);
        for (uint32_t offset = h_->head_offset; offset < kPage; offset += sizeof h_->copy) {
            const uint32_t n = std::min<uint32_t>(sizeof h_->copy, kPage - offset);
            if (!flash_read(address + offset, h_->copy, n)) {
                return Nvm3StatusFlashRead;
            }
            if (!all_erased(h_->copy, n)) {
                h_->head_sealed = true;
                break;
            }
        }
    }

    // 6. Pages outside the log must be erased; those that are not (a cut
    // erase, damage) are erased again.
    for (uint32_t p = 0; p < h_->pages; ++p) {
        Nvm3Page& page = h_->page[p];
        if (page.state != PageErased && page.state != PageFree) {
            continue;
        }
        const uint32_t from = page.state == PageFree ? kHeaderA : 0;
        for (uint32_t offset = from; offset < kPage; offset += sizeof h_->copy) {
            const uint32_t n = std::min<uint32_t>(sizeof h_->copy, kPage - offset);
            if (!flash_read(page_address(p) + offset, h_->copy, n)) {
                return Nvm3StatusFlashRead;
            }
            if (!all_erased(h_->copy, n)) {
                page.state = PageGarbage;
                break;
            }
        }
    }
    for (uint32_t p = 0; p < h_->pages; ++p) {
        if (h_->page[p].state == PageGarbage) {
            ++h_->pages_repaired;
            status = prepare_page(p);
            if (status != Nvm3StatusOk) {
                return status;
            }
        }
    }
    for (uint32_t p = 0; p < h_->pages; ++p) {
        if (h_->page[p].erase_count == 0xFFFF'FFFFu) {
            h_->page[p].erase_count = 0;
        }
    }
    h_->next_sequence = std::max(highest_sequence, dead_below) + 1;
    return Nvm3StatusOk;
}

void Store::statistics(Nvm3Statistics* out) {
    *out = Nvm3Statistics{};
    out->objects = h_->cached;
    out->cache_overflow = h_->overflow;
    out->live_bytes = live_total();
    out->free_bytes = free_room();
    out->repacks = h_->repacks;
    out->pages_repaired = h_->pages_repaired;
    out->records_dropped = h_->records_dropped;
    out->erase_count_min = 0xFFFF'FFFFu;
    for (uint32_t p = 0; p < h_->pages; ++p) {
        out->erase_count_min = std::min(out->erase_count_min, h_->page[p].erase_count);
        out->erase_count_max = std::max(out->erase_count_max, h_->page[p].erase_count);
    }
}

Nvm3Status check_open(Nvm3Handle* handle) {
    if (handle == nullptr) {
        return Nvm3StatusParameter;
    }
    return handle->opened ? Nvm3StatusOk : Nvm3StatusNotOpened;
}

}  // namespace

Nvm3Status nvm3_open(Nvm3Handle* handle, const Nvm3Init* init) {
    Lock lock;
    if (handle == nullptr || init == nullptr || init->driver == nullptr || init->cache == nullptr ||
        init->cache_entries == 0 || init->address % kPage != 0 || init->size % kPage != 0 ||
        init->size / kPage < Nvm3MinPages || init->size / kPage > Nvm3MaxPages ||
        live_max_of(init->size / kPage) == 0) {
        return Nvm3StatusParameter;
    }
    if (handle->opened) {
        return Nvm3StatusAlreadyOpened;
    }
    const Nvm3Status status = Store(handle).open(*init);
    handle->opened = status == Nvm3StatusOk;
    return status;
}

Nvm3Status nvm3_close(Nvm3Handle* handle) {
    Lock lock;
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    handle->opened = false;
    return Nvm3StatusOk;
}

Nvm3Status nvm3_getObjectInfo(Nvm3Handle* handle, uint32_t key, uint32_t* type, size_t* length) {
    Lock lock;
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    if (type == nullptr || length == nullptr) {
        return Nvm3StatusParameter;
    }
    Nvm3CacheEntry entry{};
    const Nvm3Status status = Store(handle).object(key, kAnyType, &entry);
    if (status == Nvm3StatusOk) {
        *type = entry.type;
        *length = entry.length;
    }
    return status;
}

namespace {

// The data object a read asks for, after the checks both reads make.
Nvm3Status find_data_object(Nvm3Handle* handle, uint32_t key, const void* value, Nvm3CacheEntry* entry) {
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    if (value == nullptr) {
        return Nvm3StatusParameter;
    }
    return Store(handle).object(key, Nvm3ObjectTypeData, entry);
}

}  // namespace

Nvm3Status nvm3_readData(Nvm3Handle* handle, uint32_t key, void* value, size_t max_length) {
    Lock lock;
    Nvm3CacheEntry entry{};
    if (const Nvm3Status status = find_data_object(handle, key, value, &entry); status != Nvm3StatusOk) {
        return status;
    }
    Store store(handle);
    return store.read(entry, 0, value, static_cast<uint32_t>(std::min<size_t>(max_length, entry.length)));
}

Nvm3Status nvm3_readPartialData(Nvm3Handle* handle, uint32_t key, void* value, size_t offset, size_t length) {
    Lock lock;
    Nvm3CacheEntry entry{};
    if (const Nvm3Status status = find_data_object(handle, key, value, &entry); status != Nvm3StatusOk) {
        return status;
    }
    Store store(handle);
    if (offset > entry.length || length > entry.length - offset) {
        return Nvm3StatusReadDataSize;
    }
    return store.read(entry, static_cast<uint32_t>(offset), value, static_cast<uint32_t>(length));
}

Nvm3Status nvm3_writeData(Nvm3Handle* handle, uint32_t key, const void* value, size_t length) {
    Lock lock;
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    if (value == nullptr && length > 0) {
        return Nvm3StatusParameter;
    }
    if (length > Nvm3MaxObjectSize) {
        return Nvm3StatusWriteDataSize;
    }
    Store store(handle);
    Nvm3CacheEntry entry{};
    bool present = false;
    Nvm3Status status = store.lookup(key, &entry, &present);
    if (status != Nvm3StatusOk) {
        return status;
    }
    if (present && entry.type == Nvm3ObjectTypeData) {
        bool same = false;
        status = store.same_data(entry, value, static_cast<uint32_t>(length), &same);
        if (status != Nvm3StatusOk || same) {
            return status;
        }
    }
    return store.put(KindData, key, value, static_cast<uint16_t>(length));
}

Nvm3Status nvm3_readCounter(Nvm3Handle* handle, uint32_t key, uint32_t* value) {
    Lock lock;
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    if (value == nullptr) {
        return Nvm3StatusParameter;
    }
    Store store(handle);
    Nvm3CacheEntry entry{};
    const Nvm3Status status = store.object(key, Nvm3ObjectTypeCounter, &entry);
    if (status != Nvm3StatusOk) {
        return status;
    }
    return store.read(entry, 0, value, 4);
}

namespace {

Nvm3Status write_counter(Nvm3Handle* handle, uint32_t key, uint32_t value) {
    Store store(handle);
    Nvm3CacheEntry entry{};
    bool present = false;
    const Nvm3Status status = store.lookup(key, &entry, &present);
    if (status != Nvm3StatusOk) {
        return status;
    }
    if (present && entry.type == Nvm3ObjectTypeCounter) {
        uint32_t stored = 0;
        if (const Nvm3Status read = store.read(entry, 0, &stored, 4); read != Nvm3StatusOk) {
            return read;
        }
        if (stored == value) {
            return Nvm3StatusOk;
        }
    }
    return store.put(KindCounter, key, &value, 4);
}

}  // namespace

Nvm3Status nvm3_writeCounter(Nvm3Handle* handle, uint32_t key, uint32_t value) {
    Lock lock;
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    return write_counter(handle, key, value);
}

Nvm3Status nvm3_incrementCounter(Nvm3Handle* handle, uint32_t key, uint32_t* new_value) {
    Lock lock;
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    Store store(handle);
    Nvm3CacheEntry entry{};
    Nvm3Status status = store.object(key, Nvm3ObjectTypeCounter, &entry);
    uint32_t value = 0;
    if (status == Nvm3StatusOk) {
        status = store.read(entry, 0, &value, 4);
    } else if (status == Nvm3StatusKeyNotFound) {
        status = Nvm3StatusOk;  // an absent counter starts from 0
    }
    if (status != Nvm3StatusOk) {
        return status;
    }
    value += 1;
    status = store.put(KindCounter, key, &value, 4);
    if (status == Nvm3StatusOk && new_value != nullptr) {
        *new_value = value;
    }
    return status;
}

Nvm3Status nvm3_deleteObject(Nvm3Handle* handle, uint32_t key) {
    Lock lock;
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    Store store(handle);
    Nvm3CacheEntry entry{};
    const Nvm3Status status = store.object(key, kAnyType, &entry);
    if (status != Nvm3StatusOk) {
        return status;
    }
    return store.put(KindDelete, key, nullptr, 0);
}

Nvm3Status nvm3_eraseAll(Nvm3Handle* handle) {
    Lock lock;
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    return Store(handle).erase_all();
}

Nvm3Status nvm3_getStatistics(Nvm3Handle* handle, Nvm3Statistics* statistics) {
    Lock lock;
    if (const Nvm3Status status = check_open(handle); status != Nvm3StatusOk) {
        return status;
    }
    if (statistics == nullptr) {
        return Nvm3StatusParameter;
    }
    Store(handle).statistics(statistics);
    return Nvm3StatusOk;
}
