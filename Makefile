# Two entry points: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

run: build
	@scripts/run-app.sh $(BUILD_DIR)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600

bench: build
	@scripts/run-bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

# Installing: `make install PREFIX=/opt/lumivora` (default /usr/local; DESTDIR
# works as usual). Binaries are stripped on the way.
PREFIX ?= /usr/local
DEB_BUILD_DIR ?= build-deb

.PHONY: install deb

install: build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR) --prefix $(PREFIX) --strip

# The Debian package from a release build of its own, without the updater
# (the package manager updates it) and without tests; the .deb lands in
# $(DEB_BUILD_DIR).
deb: deps
	@cmake -S . -B $(DEB_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DLUMIVORA_UPDATER=OFF -DLUMIVORA_BUILD_TESTS=OFF -DLUMIVORA_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(DEB_BUILD_DIR)
	@cd $(DEB_BUILD_DIR) && cpack -G DEB
