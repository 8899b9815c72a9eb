/*
 * Builds the text signature of functions and events, hashes it with Keccak-256 into selectors and
 * topics, and looks entries up by name. Both kinds share one signature helper, so they are spelled
 * by the same rules. Nothing is cached: each Selector or Topic call builds and hashes the text
 * again.
 */
#include "eth/abi/model.h"

#include <algorithm>

#include "eth/keccak.h"

namespace eth::abi {
namespace {

std::string SignatureOf(std::string_view name, const Params& params) {
  std::string s;
  s.reserve(name.size() + 2 + 8 * params.size());
  s += name;
  s += '(';
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) s += ',';
    // Only types enter the text, under their canonical names, so a parameter read from "uint" is
    // hashed as "uint256".
    s += params[i].type.Canonical();
  }
  s += ')';
  return s;
}

template <typename T>
const T* FindByName(const std::vector<T>& items, std::string_view name) noexcept {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& x) { return x.name == name; });
  // The result points into the vector and dangles once that vector reallocates or is destroyed.
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

std::string_view MutabilityName(Mutability m) noexcept {
  switch (m) {
    case Mutability::kPure:
      return "pure";
    case Mutability::kView:
      return "view";
    case Mutability::kNonpayable:
      return "nonpayable";
    case Mutability::kPayable:
      return "payable";
  }
  return "?";
}

std::string Function::Signature() const {
  return SignatureOf(name, inputs);
}

FixedBytes<4> Function::Selector() const {
  Hash h = Keccak256(std::string_view(Signature()));
  // The view is already 4 bytes wide, so right-aligning neither pads nor cuts.
  return FixedBytes<4>::RightAligned(BytesView(h).first(4));
}

std::string Event::Signature() const {
  return SignatureOf(name, inputs);
}

Hash Event::Topic() const {
  return Keccak256(std::string_view(Signature()));
}

size_t Event::IndexedCount() const noexcept {
  return static_cast<size_t>(
      std::count_if(inputs.begin(), inputs.end(), [](const Param& p) { return p.indexed; }));
}

const Function* Abi::FindFunction(std::string_view name) const noexcept {
  return FindByName(functions, name);
}

const Event* Abi::FindEvent(std::string_view name) const noexcept {
  return FindByName(events, name);
}

}  // namespace eth::abi
