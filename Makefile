# The two user commands: `make test` and `make render`.
BUILD_DIR ?= build
SAN_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: test render deps configure build sanitize tsan clean

deps:
	bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build sanitize
	bash scripts/check-layers.sh
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(SAN_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) tsan

# Every test again with the address, leak and undefined-behaviour sanitizers.
sanitize: deps
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_SANITIZE=ON -DVEMO_BUILD_BENCH=OFF
	cmake --build $(SAN_DIR) -j $(JOBS)

# Every test once more under the thread sanitizer, in a clang tree whose
# OpenMP runtime is LLVM's libomp: its Archer tool tells the sanitizer about
# parallel regions, barriers and reductions, so OpenMP teams are checked like
# std::threads. Modules built without the sanitizer (libomp, Debian's
# libraries) stay out of the reports, as Archer asks; scripts/tsan.supp holds
# the few reports that are not ours to fix. A report fails its test.
TSAN_ENV = OMP_TOOL_LIBRARIES=/usr/lib/llvm-14/lib/libarcher.so \
	TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	TSAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
tsan: deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_TSAN=ON -DVEMO_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS)

render: build
	bash scripts/render-sample.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR)
