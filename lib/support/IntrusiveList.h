//===- IntrusiveList.h - A list threaded through its elements --*- C++ -*-===//
//
// The runtime's process-wide lists (live instances, claimed trace files, the
// FST writers' files, the blocks offered to the FST packers' helpers) must
// neither allocate when an element comes or goes nor run code before main
// or after exit. So each element carries its own
// links, and an empty list is two null pointers: a constant-initialised
// global. The list takes no lock; every user guards its list with a mutex
// of its own.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_INTRUSIVELIST_H
#define QUORV_TAV_RUNTIME_INTRUSIVELIST_H

#include <cassert>

namespace quorv::tav::runtime::impl {

template <typename T> class IntrusiveList;

/// The links of an element in its IntrusiveList<T>; a member `listLinks` of
/// T, which makes IntrusiveList<T> its friend.
template <typename T> class IntrusiveListLinks {
  friend class IntrusiveList<T>;
  T *previous = nullptr;
  T *next = nullptr;
  bool linked = false;
};

template <typename T> class IntrusiveList {
public:
  constexpr IntrusiveList() = default;

  bool contains(const T &element) const { return element.listLinks.linked; }
  /// Appends `element`, which must not be in the list.
  void pushBack(T &element) {
    IntrusiveListLinks<T> &links = element.listLinks;
    assert(!links.linked && "element already in the list");
    links.previous = newestElement;
    links.next = nullptr;
    links.linked = true;
    if (newestElement)
      newestElement->listLinks.next = &element;
    else
      oldestElement = &element;
    newestElement = &element;
  }
  /// Takes `element` out, if it is in the list.
  void remove(T &element) {
    IntrusiveListLinks<T> &links = element.listLinks;
    if (!links.linked)
      return;
    if (links.previous)
      links.previous->listLinks.next = links.next;
    else
      oldestElement = links.next;
    if (links.next)
      links.next->listLinks.previous = links.previous;
    else
      newestElement = links.previous;
    links = IntrusiveListLinks<T>();
  }

  T *oldest() const { return oldestElement; }
  T *newest() const { return newestElement; }
  static T *newer(const T &element) { return element.listLinks.next; }
  static T *older(const T &element) { return element.listLinks.previous; }

private:
  T *oldestElement = nullptr;
  T *newestElement = nullptr;
};

} // namespace quorv::tav::runtime::impl

#endif
