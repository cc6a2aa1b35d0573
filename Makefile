# The two user commands: `make test` and `make render`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: test render deps configure build clean

deps:
	bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --repeat until-pass:2 -j $(JOBS)

render: build
	bash scripts/render-sample.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
