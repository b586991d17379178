// Byte-order types and the bounded reader and writer through which all outside bytes pass.
// A wire or file layout is a struct of these types with a static_assert on its size; it is
// read with ByteReader::read<T>() and never by a cast of a raw pointer.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace korvell::wire {

// Big-endian (network order) and little-endian fields; alignment 1 so that packed layouts keep
// their exact sizes without compiler extensions.
#pragma pack(push, 1)
template <typename T, std::endian Order>
struct alignas(1) Field {
    std::array<std::byte, sizeof(T)> bytes{};

    constexpr Field() = default;
    constexpr Field(T value) { set(value); }        // NOLINT(google-explicit-constructor)
    constexpr operator T() const { return get(); }  // NOLINT(google-explicit-constructor)
    constexpr Field& operator=(T value) {
        set(value);
        return *this;
    }
    constexpr T get() const {
        T value{};
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const auto shift = Order == std::endian::big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
            value =
                static_cast<T>(value | (static_cast<T>(std::to_integer<std::uint8_t>(bytes[i])) << shift));
        }
        return value;
    }
    constexpr void set(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const auto shift = Order == std::endian::big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
            bytes[i] = static_cast<std::byte>((value >> shift) & 0xFF);
        }
    }
};
#pragma pack(pop)

using be16 = Field<std::uint16_t, std::endian::big>;
using be32 = Field<std::uint32_t, std::endian::big>;
using be64 = Field<std::uint64_t, std::endian::big>;
using le16 = Field<std::uint16_t, std::endian::little>;
using le32 = Field<std::uint32_t, std::endian::little>;
using le64 = Field<std::uint64_t, std::endian::little>;

static_assert(sizeof(be16) == 2 && alignof(be16) == 1);
static_assert(sizeof(be32) == 4 && alignof(be32) == 1);
static_assert(sizeof(le64) == 8 && alignof(le64) == 1);

// A layout that may be copied from and to bytes: trivially copyable with no padding surprises.
template <typename T>
concept Layout = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline Bytes as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads outside bytes front to back. Every read is bounded; a failed read returns nothing and
// leaves the position unchanged, so a caller can stop at the first failure.
class ByteReader {
  public:
    explicit ByteReader(Bytes data) : data_(data) {}
    ByteReader(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data), size) {}

    std::size_t remaining() const { return data_.size() - position_; }
    std::size_t position() const { return position_; }
    bool empty() const { return remaining() == 0; }
    Bytes rest() const { return data_.subspan(position_); }
    Bytes whole() const { return data_; }

    template <Layout T>
    std::optional<T> read() {
        if (remaining() < sizeof(T))
            return std::nullopt;
        T value;
        std::memcpy(&value, data_.data() + position_, sizeof(T));
        position_ += sizeof(T);
        return value;
    }

    // The same as read() but without moving on.
    template <Layout T>
    std::optional<T> peek() const {
        if (remaining() < sizeof(T))
            return std::nullopt;
        T value;
        std::memcpy(&value, data_.data() + position_, sizeof(T));
        return value;
    }

    std::optional<std::uint8_t> u8() { return read<std::uint8_t>(); }
    std::optional<std::uint16_t> be_u16() { return get<be16>(); }
    std::optional<std::uint32_t> be_u32() { return get<be32>(); }
    std::optional<std::uint16_t> le_u16() { return get<le16>(); }
    std::optional<std::uint32_t> le_u32() { return get<le32>(); }
    std::optional<std::uint64_t> le_u64() { return get<le64>(); }

    std::optional<Bytes> take(std::size_t count) {
        if (remaining() < count)
            return std::nullopt;
        const auto piece = data_.subspan(position_, count);
        position_ += count;
        return piece;
    }

    bool skip(std::size_t count) { return take(count).has_value(); }

    // Moves to an absolute offset within the data; fails beyond its end.
    bool seek(std::size_t offset) {
        if (offset > data_.size())
            return false;
        position_ = offset;
        return true;
    }

    // A NUL-terminated text within at most `limit` bytes; the NUL is consumed.
    std::optional<std::string_view> cstring(std::size_t limit) {
        const auto window = rest().first(std::min(limit, remaining()));
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(window.data(), 0, window.size()));
        if (end == nullptr)
            return std::nullopt;
        const auto length = static_cast<std::size_t>(end - window.data());
        std::string_view text(reinterpret_cast<const char*>(window.data()), length);
        position_ += length + 1;
        return text;
    }

    // A reader over the next `count` bytes, which it consumes.
    std::optional<ByteReader> sub(std::size_t count) {
        const auto piece = take(count);
        if (!piece)
            return std::nullopt;
        return ByteReader(*piece);
    }

  private:
    template <typename F>
    std::optional<decltype(std::declval<F>().get())> get() {
        const auto field = read<F>();
        if (!field)
            return std::nullopt;
        return field->get();
    }

    Bytes data_;
    std::size_t position_ = 0;
};

// Writes into a fixed buffer. A write that does not fit writes nothing and marks the writer
// failed; the caller checks ok() once at the end.
class ByteWriter {
  public:
    explicit ByteWriter(MutableBytes buffer) : buffer_(buffer) {}
    ByteWriter(void* buffer, std::size_t size) : buffer_(static_cast<std::uint8_t*>(buffer), size) {}

    bool ok() const { return ok_; }
    std::size_t size() const { return position_; }
    std::size_t remaining() const { return buffer_.size() - position_; }
    Bytes written() const { return buffer_.first(position_); }

    template <Layout T>
    bool write(const T& value) {
        return put(&value, sizeof(T));
    }

    bool bytes(Bytes data) { return put(data.data(), data.size()); }
    bool text(std::string_view data) { return put(data.data(), data.size()); }
    bool u8(std::uint8_t value) { return write(value); }
    bool be_u16(std::uint16_t value) { return write(be16(value)); }
    bool be_u32(std::uint32_t value) { return write(be32(value)); }
    bool le_u16(std::uint16_t value) { return write(le16(value)); }
    bool le_u32(std::uint32_t value) { return write(le32(value)); }
    bool le_u64(std::uint64_t value) { return write(le64(value)); }

    bool zeros(std::size_t count) {
        if (!reserve(count))
            return false;
        std::memset(buffer_.data() + position_, 0, count);
        position_ += count;
        return true;
    }

    // Space for a field that is filled in later, such as a length; empty when it does not fit.
    std::optional<MutableBytes> claim(std::size_t count) {
        if (!reserve(count))
            return std::nullopt;
        const auto piece = buffer_.subspan(position_, count);
        position_ += count;
        return piece;
    }

  private:
    bool reserve(std::size_t count) {
        if (!ok_ || remaining() < count) {
            ok_ = false;
            return false;
        }
        return true;
    }
    bool put(const void* data, std::size_t count) {
        if (!reserve(count))
            return false;
        if (count != 0)
            std::memcpy(buffer_.data() + position_, data, count);
        position_ += count;
        return true;
    }

    MutableBytes buffer_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// Writes a layout over bytes that the caller has already bounded (for records built in place).
template <Layout T>
bool store(MutableBytes into, std::size_t offset, const T& value) {
    if (offset > into.size() || into.size() - offset < sizeof(T))
        return false;
    std::memcpy(into.data() + offset, &value, sizeof(T));
    return true;
}

template <Layout T>
std::optional<T> load(Bytes from, std::size_t offset) {
    if (offset > from.size() || from.size() - offset < sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, from.data() + offset, sizeof(T));
    return value;
}

}  // namespace korvell::wire
