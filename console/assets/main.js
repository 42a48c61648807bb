// The page of this build: the window frame and a notice that the console itself is not bundled.
import { createWindowFrame } from "./frame.js";

const root = document.getElementById("root");

const notice = document.createElement("main");
notice.className = "notice";
const text = document.createElement("p");
text.textContent = "이 빌드에는 콘솔이 포함되어 있지 않습니다.";
notice.append(text);

root.append(createWindowFrame(document.title), notice);
