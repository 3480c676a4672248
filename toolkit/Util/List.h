#pragma once

#include <list>

namespace toolkit {

// The list type of the socket send queues: the standard doubly linked list.
template <typename T> class List : public std::list<T> {
public:
    using std::list<T>::list;
};

} // namespace toolkit
