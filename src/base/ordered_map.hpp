// A map from text keys that keeps insertion order, with a hash index once it
// grows, so that building or reading a wide map stays linear.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavik::base {

template <class V>
class OrderedMap {
public:
    using Entry = std::pair<std::string, V>;

    // Replaces the value of an existing key in place, else appends.
    void set(std::string key, V value) {
        if (const std::size_t at = position(key); at != kAbsent) {
            entries_[at].second = std::move(value);
            return;
        }
        append_new(std::move(key), std::move(value));
    }
    // Appends a key known not to be present yet.
    void append_new(std::string key, V value) {
        entries_.emplace_back(std::move(key), std::move(value));
        if (entries_.size() < kIndexFrom) return;
        if (index_.empty()) {
            index_.reserve(entries_.size() * 2);
            for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
        } else {
            index_.emplace(entries_.back().first, entries_.size() - 1);
        }
    }
    const V* find(std::string_view key) const {
        const std::size_t at = position(key);
        return at == kAbsent ? nullptr : &entries_[at].second;
    }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    static constexpr std::size_t kIndexFrom = 16;

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

    std::size_t position(std::string_view key) const {
        if (!index_.empty()) {
            const auto it = index_.find(key);
            return it == index_.end() ? kAbsent : it->second;
        }
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == key) return i;
        return kAbsent;
    }

    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;  // empty while small
};

}  // namespace tavik::base
