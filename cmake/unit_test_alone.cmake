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
  # C-style test files with file-local clocks, report lists and fixtures of the same names, and
  # namespaces of shared helpers opened at file scope: a batch would fail or, worse, bind one
  # file's calls to another's helpers.
  ostrel
  # File-local helpers, constants and test doubles whose names another test file of the gateway
  # defines too (exists, captureLog, LogCapture, RecordingSender, kPlugConf).
  tirrow_device_reports_test
  tirrow_gateway_commands_test
  tirrow_network_test
  tirrow_store_test
  tirrow_thread_wdog_test
  # Opens the rule store's message namespace, whose Rule the using-declarations of other rule tests
  # name in the evaluator.
  automation_rule_store_wire_test
)
