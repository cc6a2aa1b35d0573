# The two user commands: `make test` and `make render`.
BUILD_DIR ?= build
SAN_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 120
JOBS ?= $(shell nproc)

.PHONY: test render deps configure build sanitize tsan fuzz clean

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

# The scene file loader under libFuzzer (clang, with the address and
# undefined-behaviour sanitizers) for FUZZ_TIME seconds, from the seeds the
# tests write. Not part of `make test`, which runs the seeds and their
# mutations in every tree.
fuzz: build
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_FUZZ=ON -DVEMO_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target scene_file_fuzz
	VEMO_FUZZ_SEED_DIR=$(CURDIR)/$(FUZZ_DIR)/seeds/scene $(BUILD_DIR)/tests/scene/test_scene \
		--gtest_filter='SceneExportLoad.FuzzSeeds*'
	mkdir -p $(FUZZ_DIR)/corpus/scene
	$(FUZZ_DIR)/tests/scene/scene_file_fuzz -max_total_time=$(FUZZ_TIME) -rss_limit_mb=4096 \
		$(FUZZ_DIR)/corpus/scene $(FUZZ_DIR)/seeds/scene

render: build
	bash scripts/render-sample.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
