# The two commands: `make run` and `make test`; `make play` starts the client.
BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: run play test build deps clean bench soak fuzz

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# `make run ARGS=--init` only creates the identity; a plain `make run` creates
# it first when it is missing (and leaves out the report's advice to start the
# server with `make run`, which it is doing).
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target server
	@case " $(ARGS) " in *" --init "*) ;; *) [ -e identity.p12 ] || { ./$(BUILD)/server --init > $(BUILD)/init.out && \
		sed '/^Start the server with:$$/,+1d' $(BUILD)/init.out; } ;; esac
	./$(BUILD)/server $(ARGS)

# The terminal client, against the server of `make run` on 127.0.0.1:11525
# unless ARGS names another: make play ARGS="example.org:11525 --user alice".
play: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target client
	./$(BUILD)/client $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Throughput, push lateness, idle cost and logins, measured against the disk.
bench: build
	./scripts/bench.sh

# The crash test for as long as asked: make soak SOAK_SECONDS=600
soak: build
	./scripts/soak.sh

# Every fuzz target for a bounded time: make fuzz FUZZ_SECONDS=60
fuzz: deps
	./scripts/fuzz.sh
