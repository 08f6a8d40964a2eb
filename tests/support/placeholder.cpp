// Replaced by the test fixtures.
