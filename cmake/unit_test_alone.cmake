# Unit-test programs (<prefix>_<name> of add_unit_tests) that are executables of their own rather
# than links to their program's shared unit-test executable. In the shared executable every test
# file's static objects are built, and every definition it makes is seen, in every test process
# of the program: a file belongs here when what it sets up before main() (an environment, a
# registration, a started thread) or a library function it defines in place of the real one
# would reach the other files' tests. A file with a main() of its own is found without a listing.
set(UNIT_TEST_ALONE
  # Defines the core's sub-device and attribute lookups in place of the core's own.
  ostrel_device_files_test
)

# Unit-test sources (<prefix>_<name>) that compile alone rather than in a batch of their program's
# test sources (-DUNIT_TEST_BATCH): each defines a name or a macro that would reach, or clash with,
# another test source of its program in one unit. A program's prefix keeps all its sources alone.
set(UNIT_TEST_UNBATCHED
)
