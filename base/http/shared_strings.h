// A list of strings that copies share: a connection's certificate details
// are copied into every request made on it, and each copy is a reference,
// not the certificates again. Read like a const std::vector<std::string>;
// a write makes the writer's copy its own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace unicorv::base::http {

class SharedStrings {
 public:
  using List = std::vector<std::string>;

  SharedStrings() = default;
  SharedStrings(List v)  // NOLINT: implicit, as a vector is assigned
      : v_(v.empty() ? nullptr : std::make_shared<const List>(std::move(v))) {}
  SharedStrings(std::initializer_list<std::string> v) : SharedStrings(List(v)) {}

  const List& get() const { return v_ ? *v_ : Empty(); }
  operator const List&() const { return get(); }  // NOLINT: implicit
  List::const_iterator begin() const { return get().begin(); }
  List::const_iterator end() const { return get().end(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const std::string& front() const { return get().front(); }
  const std::string& operator[](size_t i) const { return get()[i]; }

  void push_back(std::string s) {
    List v = get();
    v.push_back(std::move(s));
    *this = SharedStrings(std::move(v));
  }
  void clear() { v_.reset(); }

  friend bool operator==(const SharedStrings& a, const SharedStrings& b) { return a.get() == b.get(); }
  friend bool operator==(const SharedStrings& a, const List& b) { return a.get() == b; }

 private:
  static const List& Empty() {
    static const List empty;
    return empty;
  }
  std::shared_ptr<const List> v_;
};

}  // namespace unicorv::base::http
