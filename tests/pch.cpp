// The owner of the test programs' precompiled header; it holds no code.
