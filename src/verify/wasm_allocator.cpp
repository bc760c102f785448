// Small blocks for the page's WebAssembly build, from free lists of their
// size instead of emscripten's malloc. The search checks each second with the
// commands' own draws, and a damage roll's faces are a vector of a few bytes:
// in WebAssembly, malloc and free took longer per second than the draws and
// the generator's outputs together. The page's module runs on one thread (a
// Web Worker), so the lists need no lock.
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Blocks of up to 128 bytes in classes of 16; each keeps its class in the 16
// bytes before it (which also keeps the block aligned as malloc's are).
constexpr std::size_t kClassBytes = 16;
constexpr std::size_t kClasses = 8;
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kLargeBlock = kClasses;

struct FreeBlock {
    FreeBlock* next;
};
FreeBlock* freeLists[kClasses] = {};

void* allocate(std::size_t size) {
    const std::size_t sizeClass = size == 0 ? 0 : (size - 1) / kClassBytes;
    if (sizeClass < kClasses && freeLists[sizeClass] != nullptr) {
        FreeBlock* block = freeLists[sizeClass];
        freeLists[sizeClass] = block->next;
        return block;
    }
    const std::size_t bytes = sizeClass < kClasses ? (sizeClass + 1) * kClassBytes : size;
    auto* start = static_cast<unsigned char*>(std::malloc(kHeaderBytes + bytes));
    if (start == nullptr) std::abort();  // the page's build has no exceptions to throw
    *reinterpret_cast<std::size_t*>(start) = sizeClass < kClasses ? sizeClass : kLargeBlock;
    return start + kHeaderBytes;
}

void release(void* pointer) {
    if (pointer == nullptr) return;
    unsigned char* start = static_cast<unsigned char*>(pointer) - kHeaderBytes;
    const std::size_t sizeClass = *reinterpret_cast<std::size_t*>(start);
    if (sizeClass == kLargeBlock) return std::free(start);
    auto* block = static_cast<FreeBlock*>(pointer);
    block->next = freeLists[sizeClass];
    freeLists[sizeClass] = block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
