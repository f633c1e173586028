# Entry points: `make demo`, `make gui` and `make test` (see README.md); `make install
# PREFIX=...` and `make deb` (a Debian package in $(BUILD_DIR)).
JOBS      ?= $(shell nproc)
BUILD_DIR ?= build
CMAKE_ARGS ?=
PREFIX    ?= /usr/local

.PHONY: deps configure build test demo gui asan bench fuzz clean install deb

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

test: build
	@cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS)

demo: build
	@rm -rf out/demo && mkdir -p out/demo
	QT_QPA_PLATFORM=offscreen $(BUILD_DIR)/pixmill-batch -o out/demo \
	  -t resize,rename,convert,watermark \
	  --set Resize.ResizeType=1 --set Resize.Percent=50 \
	  --set Rename.Name=demo_ --set Convert.Format=1 \
	  --set Watermark.Text="Pixmill demo" \
	  --overwrite all examples/
	@echo "Outputs in out/demo:"; ls -l out/demo

# Builds the desktop program and starts it with the bundled examples in its image list.
gui: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target pixmill
	$(BUILD_DIR)/pixmill examples/

# The prefix is configured too: the installed program finds its data folder through it.
install: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS) > /dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS)
	cmake --install $(BUILD_DIR)

# A package installs under /usr.
deb: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_ARGS) > /dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS)
	@cd $(BUILD_DIR) && cpack -G DEB
	@ls -l $(BUILD_DIR)/*.deb

asan: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPIXMILL_SANITIZE=ON -DPIXMILL_BENCH=OFF > /dev/null
	@cmake --build build-asan -j$(JOBS)
	@cd build-asan && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j$(JOBS)
	@bash scripts/smoke-hostile.sh build-asan/pixmill-batch

bench: build
	@for b in $(BUILD_DIR)/bench_*; do [ "$${b##*/}" != bench_ssim ] && [ -f "$$b" ] && [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2 || true; done
	@if [ -x bench/compare-peers.sh ]; then bench/compare-peers.sh $(BUILD_DIR); fi

fuzz: deps
	@bash scripts/run-fuzz.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz out
