// Allocation failures on request, for a program that tests what happens when
// memory runs out. Linking this library replaces the program's operator new
// and delete, every form of them (plain, array, nothrow, aligned), with ones
// that take their memory from malloc and first ask the program's filter: an
// allocation the filter fails is a std::bad_alloc from the throwing forms and
// a null pointer from the nothrow ones. A program that links it must be a
// program of its own, since its whole process allocates through these.
#ifndef VEXA_TESTS_SUPPORT_FAILING_NEW_H_
#define VEXA_TESTS_SUPPORT_FAILING_NEW_H_

namespace vexa::testing {

// Called for every allocation, on the allocating thread, with no lock held:
// true fails that allocation. It must not allocate.
using AllocationFilter = bool (*)();

// The filter from now on; null (the start) fails nothing.
void SetAllocationFilter(AllocationFilter filter);

}  // namespace vexa::testing

#endif  // VEXA_TESTS_SUPPORT_FAILING_NEW_H_
