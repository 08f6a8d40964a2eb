// The floor the memory benchmark compares against: a C++ program that links libstdc++ and
// jansson and does the least with both.
#include <jansson.h>
#include <iostream>
int main() { json_t* o = json_object(); std::cout << json_object_size(o) << '\n'; json_decref(o); }
