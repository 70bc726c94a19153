// Included first in every C++ file of a ThreadSanitizer build.
//
// protobuf 3.21's MapFieldBase gains two data members when the compiler
// reports ThreadSanitizer, so code compiled here would disagree about the
// layout of every map field with the uninstrumented libprotobuf the
// distribution ships, and crash (a Data message with metadata is enough).
// The header is read once with the macro hidden, which keeps the library's
// layout; everything else still sees the sanitizer.
#pragma once
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
