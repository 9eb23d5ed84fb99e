// The object store in the co-processor's flash: numbered objects (byte
// strings of up to 4092 bytes, and 32-bit counters) under 32-bit keys, kept
// in a flash area written as a log, so that every operation either happened
// or did not, whenever the power fails.
//
// This stands for the chip vendor's object store library: the functions the
// firmware calls have its names (nvm3_*), the rest is ours. The firmware
// reaches it only through the NVM service (applications/services/nvm).
//
// Layout. The area is split into pages of one flash sector (4 KiB). Each
// page starts with a 24-byte header: an erase-count part, written as soon as
// the page is erased, and a sequence part, written when the page joins the
// log. The pages in the log, in sequence order, hold one stream of records;
// a record may run on from one page into the next. A record is a 16-byte
// header (kind, length, key, CRC-32 of the data, CRC-32 of the header) and
// its data, padded to 4 bytes. Writing an object appends a record; deleting
// one appends a record without data that hides the older ones. The newest
// valid record of a key is its value.
//
// Repacking. When a write would leave less free room than a repack needs,
// the oldest page is repacked: the records it holds that are still the
// newest of their key are copied to the end of the log, a marker record
// says that every page up to it is dead, and the page is erased. Pages are
// taken in turn (the oldest first, the least erased of the free ones next),
// so erases spread evenly over the area, static objects included: they
// move on with each round.
//
// Why a power cut never loses more than the operation in progress:
// - a record counts only when both CRCs match, so a record cut short is not
//   read; the previous record of its key stays the newest;
// - a repack copies before it erases, and the copies are the same records:
//   until the marker is written, the old page and the copies say the same;
// - the marker comes before the erase, so a page whose erase was cut short
//   (parts of old records visible again) is known dead and erased again;
// - erase-all writes its marker in a fresh page first, then erases.
// Opening a store repairs what a cut left: pages dead or torn are erased
// again, a torn tail is left behind (the next record starts a fresh page).
// A damaged area (flipped bits) never stops the open: what cannot be read is
// dropped, the rest is kept, and nvm3_getStatistics reports the repairs.
//
// The object cache maps keys to their newest record. With more objects than
// it holds, lookups of the others scan the log (correct, slower).
//
// Capacity: whatever the records' sizes, a repack must always find room for
// what it copies, and a round of repacks room for a largest object; so a
// store of N pages keeps at most N * 4072 - 20488 - 40 * N bytes of records
// (19832 with the NVM area's 10 pages; a record is its data, padded to 4
// bytes, and 16 bytes). A write beyond it fails with Nvm3StatusStorageFull
// and changes nothing.
//
// Locking: every function calls nvm3_lockBegin() first and nvm3_lockEnd()
// before it returns; the program supplies both. The store itself keeps no
// lock and never blocks but in its flash driver. Not from interrupts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// --- Results -------------------------------------------------------------------------------
typedef uint32_t Nvm3Status;
enum : Nvm3Status {
    Nvm3StatusOk = 0,
    Nvm3StatusKeyNotFound = 0x100,         // no object under the key
    Nvm3StatusObjectIsNotData = 0x101,     // a counter, asked for data
    Nvm3StatusObjectIsNotCounter = 0x102,  // data, asked for a counter
    Nvm3StatusReadDataSize = 0x103,        // a partial read past the object's end
    Nvm3StatusWriteDataSize = 0x104,       // more than Nvm3MaxObjectSize bytes
    Nvm3StatusStorageFull = 0x105,         // no room for the object (nothing changed)
    Nvm3StatusParameter = 0x106,           // a null handle or buffer, a bad area
    Nvm3StatusNotOpened = 0x107,           // the handle is not open
    Nvm3StatusAlreadyOpened = 0x108,       // nvm3_open on an open handle
    Nvm3StatusFlashRead = 0x109,           // the flash driver failed to read
    Nvm3StatusFlashWrite = 0x10A,          // ... to program (the operation may be cut short)
    Nvm3StatusFlashErase = 0x10B,          // ... to erase
};

// --- Objects ---------------------------------------------------------------------------------
typedef enum : uint32_t {
    Nvm3ObjectTypeData = 0,
    Nvm3ObjectTypeCounter = 1,
} Nvm3ObjectType;

#define Nvm3MaxObjectSize 4092u
#define Nvm3PageSize 4096u
#define Nvm3MinPages 6u
#define Nvm3MaxPages 16u

// --- The flash beneath --------------------------------------------------------------------------
// Reads, programs (clearing bits only) and erases (one Nvm3PageSize page at
// a page boundary) of the store's area, at absolute addresses. Each returns
// true on success. A failed program may have programmed part of the bytes.
typedef struct {
    bool (*read)(void* context, uint32_t address, void* out, size_t length);
    bool (*program)(void* context, uint32_t address, const void* data, size_t length);
    bool (*erase)(void* context, uint32_t address);
    void* context;
} Nvm3FlashDriver;

// One object cache entry (the handle's cache is the caller's array).
typedef struct {
    uint32_t key;
    uint16_t offset;  // of the record's header in its page
    uint16_t length;  // of the object's data
    uint8_t page;     // index of the record's page in the area
    uint8_t type;     // Nvm3ObjectType
    uint16_t reserved;
} Nvm3CacheEntry;

typedef struct {
    uint32_t address;  // of the area, a page boundary
    uint32_t size;     // Nvm3MinPages to Nvm3MaxPages pages
    Nvm3CacheEntry* cache;
    size_t cache_entries;
    const Nvm3FlashDriver* driver;
} Nvm3Init;

// What a store tells about itself (tests, benchmarks, the shell).
typedef struct {
    uint32_t objects;          // in the cache (all of them unless cache_overflow)
    bool cache_overflow;       // more objects than the cache holds
    uint32_t live_bytes;       // of records that are the newest of their key
    uint32_t free_bytes;       // the log can take before the next repack
    uint32_t repacks;          // since open
    uint32_t pages_repaired;   // erased again at open (torn, dead or damaged)
    uint32_t records_dropped;  // unreadable records skipped at open
    uint32_t erase_count_min;  // over the area's pages
    uint32_t erase_count_max;
} Nvm3Statistics;

// --- The handle ----------------------------------------------------------------------------------
// Lives as long as the store is open. Its fields are the store's own.
typedef struct {
    uint8_t state;  // Erased, Free, Used, Garbage
    uint8_t reserved;
    uint16_t first;  // offset of the first record that starts in the page, 0xFFFF: none
    uint32_t sequence;
    uint32_t erase_count;
    uint32_t live;  // bytes of the newest records that start in the page
} Nvm3Page;

typedef struct {
    uint32_t key;
    uint8_t page;
    uint8_t superseded;
    uint16_t offset;
} Nvm3Pending;

typedef struct {
    bool opened;
    Nvm3Init init;
    uint32_t pages;
    Nvm3Page page[Nvm3MaxPages];
    uint8_t order[Nvm3MaxPages];  // pages in the log, oldest first
    uint32_t used;                // entries of `order`
    uint16_t head_offset;         // where the next record goes in the newest page
    bool head_sealed;             // the newest page takes no more records
    uint32_t next_sequence;
    uint32_t cached;  // entries of the cache in use, sorted by key
    bool overflow;
    uint32_t repacks;
    uint32_t pages_repaired;
    uint32_t records_dropped;
    // Read window: one aligned block of the flash.
    uint32_t window_address;
    bool window_valid;
    uint8_t window[256];
    uint8_t copy[256];
    Nvm3Pending pending[256];
} Nvm3Handle;

// The default store: the NVM area (0x083F5000, 40 KiB) through the NWP's
// common-flash commands, with a cache of 200 objects.
extern Nvm3Handle* const nvm3_defaultHandle;

// --- Operations ----------------------------------------------------------------------------------
// Opens `handle` on the area of `init`, repairing what a power cut or
// damage left (see above). An area never written is an empty store. Fails
// only when the flash driver fails or `init` is unusable.
Nvm3Status nvm3_open(Nvm3Handle* handle, const Nvm3Init* init);
// Forgets the handle (the flash is left as it is).
Nvm3Status nvm3_close(Nvm3Handle* handle);
// Opens nvm3_defaultHandle. The NWP must be running.
Nvm3Status nvm3_initDefault(void);

// The object's type and length (a counter's is 4). Nvm3StatusKeyNotFound.
Nvm3Status nvm3_getObjectInfo(Nvm3Handle* handle, uint32_t key, uint32_t* type, size_t* length);
// Reads min(`max_length`, the object's length) bytes of a data object.
Nvm3Status nvm3_readData(Nvm3Handle* handle, uint32_t key, void* value, size_t max_length);
// Reads `length` bytes from `offset` of a data object; past its end:
// Nvm3StatusReadDataSize.
Nvm3Status nvm3_readPartialData(Nvm3Handle* handle, uint32_t key, void* value, size_t offset, size_t length);
// Creates or replaces the object under `key` with `length` (0 to 4092)
// bytes. Writing what the object already holds writes nothing.
Nvm3Status nvm3_writeData(Nvm3Handle* handle, uint32_t key, const void* value, size_t length);
Nvm3Status nvm3_readCounter(Nvm3Handle* handle, uint32_t key, uint32_t* value);
// Creates or replaces the object under `key` with a counter.
Nvm3Status nvm3_writeCounter(Nvm3Handle* handle, uint32_t key, uint32_t value);
// Raises a counter by one (0xFFFFFFFF wraps to 0); an absent key becomes a
// counter of 1. `new_value` (optional) receives the result.
Nvm3Status nvm3_incrementCounter(Nvm3Handle* handle, uint32_t key, uint32_t* new_value);
// Removes the object; Nvm3StatusKeyNotFound when there is none.
Nvm3Status nvm3_deleteObject(Nvm3Handle* handle, uint32_t key);
// Removes every object, at once as far as a power cut is concerned.
Nvm3Status nvm3_eraseAll(Nvm3Handle* handle);
Nvm3Status nvm3_getStatistics(Nvm3Handle* handle, Nvm3Statistics* statistics);

// --- Hooks the program supplies -------------------------------------------------------------------
// Called around every operation above: take and give back the program's
// lock of the store. A failure to lock is the program's to handle.
void nvm3_lockBegin(void);
void nvm3_lockEnd(void);
