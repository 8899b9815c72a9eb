#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

/// "content-type" -> "Content-Type": the first letter and every letter after
/// a "-" upper case, the others lower case. A name holding a blank or a
/// character not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

/// A header name may be sent: one or more token characters (RFC 7230).
bool ValidHeaderName(std::string_view name);
/// A header value may be sent: no control character but the horizontal tab
/// (so no CR or LF that would end the field and start another).
bool ValidHeaderValue(std::string_view value);

/// Header fields of a request or a reply, in the order they were added.
/// Names are kept in canonical form and compared without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  /// Replaces every field of the name by one with this value.
  void Set(std::string_view name, std::string value);
  /// Adds a field, keeping the others of the name.
  void Add(std::string_view name, std::string value);
  /// Removes every field of the name.
  void Del(std::string_view name);
  /// The first value of the name; "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  /// Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const noexcept { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
