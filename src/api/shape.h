#pragma once
// How a request body or query type names its members, once for both decoders:
//
//   struct Position { std::optional<std::string> folder; std::uint64_t index; };
//   template <> struct api::Shape<Position> {
//     static constexpr std::string_view name = "Position";
//     static constexpr auto members = std::tuple{api::member("folder", &Position::folder),
//                                                api::member("index", &Position::index)};
//   };
//
// Members are listed in the order the array form of a body uses; a std::optional member may
// be absent (or null), every other one is required.
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace api {

template <class T, class M>
struct Member {
  using type = M;
  std::string_view name;
  M T::*field;
};

template <class T, class M>
constexpr Member<T, M> member(std::string_view name, M T::*field) {
  return {name, field};
}

template <class T>
struct Shape;

template <class T>
concept Shaped = requires {
  Shape<T>::name;
  Shape<T>::members;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Calls f(member, index) for every member of T's shape, in order.
template <Shaped T, class F>
constexpr void for_each_member(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(Shape<T>::members), std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(Shape<T>::members)>>>{});
}

template <Shaped T>
constexpr std::size_t member_count() {
  return std::tuple_size_v<std::decay_t<decltype(Shape<T>::members)>>;
}

}  // namespace api
