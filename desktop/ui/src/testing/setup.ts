import { configure } from "@testing-library/react";

// A waitFor returns as soon as its check holds; the cap only matters on a loaded machine, where
// rendering a long list can take longer than the library's one second.
configure({ asyncUtilTimeout: 10000 });
