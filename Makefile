# The two commands of README.md. Each does its own set-up on a fresh Debian machine.
.PHONY: demo test build package

demo:
	scripts/demo

test:
	scripts/test

build:
	scripts/setup
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j$$(nproc)

# The Debian package (build/release/veltrano_*.deb), from a release build, and the Windows zip
# (build/mingw/veltrano-*-windows-x64.zip) from the mingw-w64 cross build of the programs.
package: build
	cd build/release && cpack -G DEB
	scripts/mingw-configure build/mingw
	cmake --build build/mingw -j$$(nproc) --target veltrano_packaged_programs
	cd build/mingw && cpack -G ZIP
