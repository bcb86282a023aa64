// The hive as data: a root's tree of keys and values (registry.h), which the
// .reg reader fills and the writer walks.
#include <list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/registry/reg_internal.h"
#include "platform/registry/registry.h"

namespace quenlor::platform {

// Keeps a tree of keys and values that is searched and changed by name. Each node holds its
// subkeys and its values in two sequences, with an index beside each that maps a name to an
// iterator into it, so every add or remove has to change both. The path calls on the hive split a
// path with reg::ForEachName, step down from root_ and leave the change to the node they reach.
// Names are ordered unit by unit after reg::FoldUnit, and a name that is the start of a longer one
// sorts first.
bool RegNameLess::operator()(std::u16string_view a, std::u16string_view b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = reg::FoldUnit(a[i]), y = reg::FoldUnit(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

RegKeyNode::~RegKeyNode() {
  // Moves every descendant into one flat list and frees them one by one,
  // each after its own children have been moved out, so that a deep tree
  // costs no stack.
  subkey_index_.clear();
  std::list<RegKeyNode> pending;
  pending.splice(pending.end(), subkeys_);
  while (!pending.empty()) {
    RegKeyNode& first = pending.front();
    first.subkey_index_.clear();
    // With A holding B, the list goes from [A] to [A, B], and A is then freed with no subkeys
    // left, so its own destructor has nothing to descend into.
    pending.splice(pending.end(), first.subkeys_);
    pending.pop_front();
  }
}

RegKeyNode* RegKeyNode::FindSubkey(std::u16string_view sub) {
  // The index yields a list iterator, so the returned pointer stays good while siblings come and
  // go, until this subkey itself is removed.
  auto it = subkey_index_.find(sub);
  return it == subkey_index_.end() ? nullptr : &*it->second;
}
const RegKeyNode* RegKeyNode::FindSubkey(std::u16string_view sub) const {
  return const_cast<RegKeyNode*>(this)->FindSubkey(sub);
}
const RegValue* RegKeyNode::FindValue(std::u16string_view value_name) const {
  auto it = value_index_.find(value_name);
  return it == value_index_.end() ? nullptr : &*it->second;
}

RegKeyNode& RegKeyNode::AddSubkey(std::u16string_view sub) {
  if (RegKeyNode* existing = FindSubkey(sub)) return *existing;
  reg::CheckKeyName(sub);
  auto it = subkeys_.emplace(subkeys_.end(), sub);
  subkey_index_.emplace(it->name_, it);
  return *it;
}

bool RegKeyNode::RemoveSubkey(std::u16string_view sub) {
  auto found = subkey_index_.find(sub);
  if (found == subkey_index_.end()) return false;
  // Copied out first, because erasing the index entry destroys the iterator it holds.
  auto it = found->second;
  subkey_index_.erase(found);
  subkeys_.erase(it);
  return true;
}

void RegKeyNode::SetValue(RegValue value) {
  auto found = value_index_.find(value.name);
  if (found != value_index_.end()) {
    // An existing value keeps its place and the spelling of its name; only type and data change.
    found->second->type = value.type;
    found->second->data = std::move(value.data);
    return;
  }
  reg::CheckValueName(value.name);
  auto it = values_.insert(values_.end(), std::move(value));
  value_index_.emplace(it->name, it);
}

bool RegKeyNode::RemoveValue(std::u16string_view value_name) {
  auto found = value_index_.find(value_name);
  if (found == value_index_.end()) return false;
  auto it = found->second;
  value_index_.erase(found);
  values_.erase(it);
  return true;
}

Hive::Hive() : root_(std::make_unique<RegKeyNode>()) {}

const RegKeyNode* Hive::FindKey(std::u16string_view path) const {
  const RegKeyNode* node = root_.get();
  reg::ForEachName(path, [&](std::u16string_view name) {
    // Returning false has to end the walk, as another step would go through a null node.
    node = node->FindSubkey(name);
    return node != nullptr;
  });
  return node;
}

RegKeyNode& Hive::CreateKey(std::u16string_view path) {
  // Checked before anything is created, so a refused path leaves no trace.
  size_t depth = 0;
  reg::ForEachName(path, [&](std::u16string_view name) {
    reg::CheckKeyName(name);
    reg::CheckKeyDepth(++depth);
    return true;
  });
  RegKeyNode* node = root_.get();
  reg::ForEachName(path, [&](std::u16string_view name) {
    node = &node->AddSubkey(name);
    return true;
  });
  return *node;
}

bool Hive::DeleteKey(std::u16string_view path) {
  RegKeyNode* parent = nullptr;
  RegKeyNode* node = root_.get();
  std::u16string_view last;
  reg::ForEachName(path, [&](std::u16string_view name) {
    // The parent trails one step behind: for the names A then B, the walk ends with the parent at
    // A and the last name B.
    parent = node;
    last = name;
    node = node->FindSubkey(name);
    return node != nullptr;
  });
  if (node == nullptr || parent == nullptr) return false;  // missing, or the root itself
  return parent->RemoveSubkey(last);
}

void Hive::SetValue(std::u16string_view key_path, RegValue value) {
  // Checked before CreateKey, so that a refused value name does not leave a new key behind.
  reg::CheckValueName(value.name);
  CreateKey(key_path).SetValue(std::move(value));
}

void Hive::SetString(std::u16string_view key_path, std::u16string_view name,
                     std::u16string_view text) {
  RegValue value;
  value.name.assign(name);
  value.type = REG_SZ;
  std::u16string terminated(text);
  // The terminator is part of the stored data: "ab" is stored as three units.
  terminated.push_back(u'\0');
  value.data = reg::BytesFromUnits(terminated);
  SetValue(key_path, std::move(value));
}

bool Hive::DeleteValue(std::u16string_view key_path, std::u16string_view name) {
  const RegKeyNode* found = FindKey(key_path);
  return found != nullptr && const_cast<RegKeyNode*>(found)->RemoveValue(name);
}

}  // namespace quenlor::platform
