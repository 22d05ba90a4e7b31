// Client of the URL opener facility.
import { invoke } from "./index-vx01.js";

export const openUrl = (url) => invoke("plugin:opener|open_url", { url: String(url) });
