# Every libFuzzer target, by name; each has fuzz/<name>.cpp and a seed corpus
# in fuzz/corpus/<name>/. The test command runs each for a few seconds.
set(QGX_FUZZ_TARGETS
  charset_decode
)
