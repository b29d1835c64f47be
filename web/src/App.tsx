export function App() {
  return <main className="app">Vesko // Studio</main>;
}
