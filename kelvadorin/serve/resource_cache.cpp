#include "kelvadorin/serve/resource_cache.hpp"

namespace kdr::serve {

void ResourceCache::key_of(std::string_view label, uint32_t id, std::string& key) const {
  part_.start_key(key);
  key.append(label);
  key.push_back('\0');
  for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<char>((id >> shift) & 0xFF));
}

std::shared_ptr<const SharedAnswer> ResourceCache::find(std::string_view label, uint32_t id) const {
  // Every request looks here first: the key is made in the thread's own
  // buffer, which stops allocating once it has held the longest label.
  thread_local std::string key;
  key_of(label, id, key);
  return std::static_pointer_cast<const SharedAnswer>(part_.find(key));
}

void ResourceCache::keep(std::string_view label, uint32_t id, std::shared_ptr<const SharedAnswer> answer) const {
  if (!answer || !answer->bytes() || answer->bytes()->size() > kLargest) return;
  std::string key;
  key_of(label, id, key);
  const size_t footprint = answer->footprint();
  part_.keep(std::move(key), std::move(answer), footprint);
}

}  // namespace kdr::serve
