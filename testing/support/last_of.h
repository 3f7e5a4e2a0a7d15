// The first or last item of what a test collected, item i of report r of a list of reports, or
// what a lookup found, read so that a missing one fails the check that reads it instead of
// crashing the test program and every case after it.
#pragma once

#include <gtest/gtest.h>

#include <stddef.h>

#include <type_traits>

namespace test {

template <class List>
typename List::value_type FirstOf(const List &list)
{
    if (list.empty()) {
        ADD_FAILURE() << "expected an item, the list is empty";
        return typename List::value_type();
    }
    return list.front();
}

template <class List>
typename List::value_type LastOf(const List &list)
{
    if (list.empty()) {
        ADD_FAILURE() << "expected an item, the list is empty";
        return typename List::value_type();
    }
    return list.back();
}

template <class Reports>
typename Reports::value_type::value_type ItemOf(const Reports &reports, size_t r, size_t i)
{
    if (r >= reports.size() || i >= reports[r].size()) {
        ADD_FAILURE() << "expected item " << i << " of report " << r << ", there are " << reports.size() << " reports";
        return typename Reports::value_type::value_type();
    }
    return reports[r][i];
}

// What a lookup found; when it found nothing, the check that reads it fails and reads a zeroed
// stand-in instead.
template <class T>
T *Found(T *found)
{
    if (found != nullptr) return found;
    ADD_FAILURE() << "the lookup found nothing";
    static typename std::remove_const<T>::type none;
    none = {};
    return &none;
}

}  // namespace test
