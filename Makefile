# The two entry points: `make demo` and `make test`.
JOBS ?= $(shell nproc)
# Sanitizer builds need about twice the memory per compiler, so they use half the cores.
SAN_JOBS ?= $(shell expr $(JOBS) / 2 + 1)

.PHONY: deps build demo test test-asan test-tsan test-tsan-integration bench format

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# All labels on the normal build, then the unit tests again under ASan+UBSan
# and the integration tests under TSan (they exercise the threads).
test: build
	ctest --preset default -j $(JOBS)
	$(MAKE) test-asan
	$(MAKE) test-tsan-integration

demo: build
	./scripts/demo.sh

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(SAN_JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(SAN_JOBS)
	ctest --preset tsan -j $(JOBS)

test-tsan-integration: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(SAN_JOBS)
	ctest --preset tsan-integration -j $(JOBS)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i
