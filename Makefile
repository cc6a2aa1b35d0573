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

# The tests that hammer the film and the bucket hand-out from many threads,
# once more under the thread sanitizer. OpenMP's runtime is not instrumented,
# so only tests that start their own std::threads run here.
TSAN_FILM_TESTS = HandInTest.SixteenThreads*:FinalImageJobTest.ManyThreadsStepping*
TSAN_CAMERA_TESTS = CameraLoopsBucket.EveryPixel*:CameraSamplerWalk.EveryPixel*
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_TSAN=ON -DVEMO_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS) --target test_film test_camera
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/tests/film/test_film --gtest_filter='$(TSAN_FILM_TESTS)'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/tests/camera/test_camera --gtest_filter='$(TSAN_CAMERA_TESTS)'

render: build
	bash scripts/render-sample.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR)
