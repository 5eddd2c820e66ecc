# The two commands a newcomer runs are `make demo` and `make test`; each
# installs what is missing first.
LIB ?= $(CURDIR)/.lib

.PHONY: deps install test demo check memcheck bench

deps:
	@bash tools/deps.sh base

install: deps
	@bash tools/install.sh $(LIB)

test: install
	@Rscript tools/run-tests.R $(LIB)

# The demo installs the package with its built vignette, so that
# vignette("corvane") finds it in $(LIB).
demo: deps
	@bash tools/deps.sh vignette
	@bash tools/install.sh --vignettes $(LIB)
	@Rscript tools/demo.R $(LIB)

check: deps
	@bash tools/deps.sh check
	@bash tools/check.sh

memcheck: deps
	@bash tools/deps.sh memcheck
	@bash tools/memcheck.sh

bench: install
	@bash bench/run.sh $(LIB)
